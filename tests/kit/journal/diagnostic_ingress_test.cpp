/*
 * Exercises DiagnosticIngress, which buffers events and tracks the journal's state between
 * starting, ready, clearing and unavailable. An append may hand out a ticket; takePending uses it
 * to collect the buffered entries once. Epochs separate one phase from the next, so that late
 * calls from before a failure, retry or clear have no effect. Timers and maintenance tasks are
 * given to the ingress and are cancelled when it fails, which the tests observe by moving
 * simulated time past their deadlines.
 */
#include "kit/journal/diagnostic_ingress.h"
#include "kit/runtime/sim_scheduler.h"

#include <functional>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using State = DiagnosticJournalState;
using Failure = DiagnosticJournalFailure;
const DiagnosticEvent event = DiagnosticEvent::pairing(DiagnosticEvent::PairingState::saved);

// A task handle that tells whether it was cancelled.
struct ProbeTask {
  // The callback captures this, so a probe must stay where it was built and outlive its pending
  // task.
  explicit ProbeTask(SimScheduler& sim, std::shared_ptr<Executor> queue)
      : handle(queue->after(std::chrono::seconds(1), [this] { ran = true; })), sim_(sim) {}
  // Moves the shared clock 2 s on, past the 1 s deadline, before it looks at the flag. Other tasks
  // that are due by then run as well.
  bool cancelled() {
    sim_.advance(std::chrono::seconds(2));
    return !ran;
  }
  TimerHandle handle;
  bool ran = false;

private:
  SimScheduler& sim_;
};

TEST(DiagnosticIngressTest, StateAndFailureValues) {
  EXPECT_EQ(State::unavailable(Failure::busy), State::unavailable(Failure::busy));
  EXPECT_FALSE(State::unavailable(Failure::busy) == State::unavailable(Failure::corruptData));
  EXPECT_FALSE(State::ready() == State::starting());
  const char* names[] = {"unsupportedBuild", "keyUnavailable", "corruptKey",  "storageUnavailable",
                         "unsafeStorage",    "busy",           "corruptData", "invalidTime",
                         "oversized",        "invalidated"};
  // The casts tie each name to its enumerator's position, so the array must follow the declaration
  // order.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(rawValue(static_cast<Failure>(i)), names[i]);
    EXPECT_EQ(fromRawValue<Failure>(names[i]), static_cast<Failure>(i));
  }
  EXPECT_FALSE(fromRawValue<Failure>("Busy"));
}

TEST(DiagnosticIngressTest, AppendsUpTo256AndHandsOutOneTicketPerBurst) {
  DiagnosticIngress ingress;
  EXPECT_EQ(ingress.state(), State::starting());
  // Entries are accepted while the state is still starting, before markReady.
  const auto first = ingress.append(1, event);
  ASSERT_TRUE(first.accepted);
  ASSERT_TRUE(first.ticket);
  EXPECT_EQ(first.ticket->epoch, ingress.epoch());
  for (int i = 1; i < 256; ++i) {
    const auto next = ingress.append(1 + i, event);
    ASSERT_TRUE(next.accepted) << i;
    // The first ticket is still outstanding and covers these entries too, so one burst leads to
    // one flush.
    EXPECT_FALSE(next.ticket) << i;
  }
  // A full buffer refuses the new entry and keeps the old ones: what is taken below still runs
  // from date 1 to date 256.
  EXPECT_FALSE(ingress.append(999, event).accepted) << "the 257th is lost";
  const auto taken = ingress.takePending(ingress.epoch(), first.ticket);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 256u);
  EXPECT_EQ(taken->front().date, 1);
  EXPECT_EQ(taken->back().date, 256);
  // Taking emptied the buffer, so this entry begins a new burst and gets a ticket of its own.
  const auto after = ingress.append(1000, event);
  EXPECT_TRUE(after.accepted);
  ASSERT_TRUE(after.ticket);
  EXPECT_FALSE(*after.ticket == *first.ticket);
}

TEST(DiagnosticIngressTest, EdgeTable) {
  struct Case {
    const char* name;
    std::function<void(DiagnosticIngress&)> check;
  };
  const Case cases[] = {
      {"append refused when unavailable",
       [](DiagnosticIngress& in) {
         in.fail(in.epoch(), Failure::busy);
         EXPECT_EQ(in.state(), State::unavailable(Failure::busy));
         EXPECT_FALSE(in.append(1, event).accepted);
       }},
      {"append refused while clearing and while a failed clear is pending",
       [](DiagnosticIngress& in) {
         const auto epoch = in.beginClear();
         ASSERT_TRUE(epoch);
         EXPECT_EQ(in.state(), State::clearing());
         EXPECT_FALSE(in.append(1, event).accepted);
         // A clear that fails stays pending. Entries are refused and a retry is not offered until
         // a later clear succeeds, which keeps old data from returning after the user of this
         // class asked for its removal.
         in.finishClear(*epoch, Failure::keyUnavailable);
         EXPECT_EQ(in.state(), State::unavailable(Failure::keyUnavailable));
         EXPECT_TRUE(in.clearPending());
         EXPECT_FALSE(in.append(1, event).accepted);
         EXPECT_FALSE(in.beginRetry()) << "a failed clear is only mended by a clear";
         const auto again = in.beginClear();
         ASSERT_TRUE(again);
         in.finishClear(*again, std::nullopt);
         EXPECT_EQ(in.state(), State::ready());
         EXPECT_FALSE(in.clearPending());
         EXPECT_TRUE(in.append(1, event).accepted);
       }},
      {"stale or already-taken ticket takes nothing",
       [](DiagnosticIngress& in) {
         const auto ticket = in.append(1, event).ticket;
         // Without a ticket the call takes whatever is pending in the current epoch and uses up
         // the outstanding ticket.
         ASSERT_TRUE(in.takePending(in.epoch(), std::nullopt));
         EXPECT_FALSE(in.takePending(in.epoch(), ticket)) << "taken by a call without ticket";
         const auto old = in.append(2, event).ticket;
         in.fail(in.epoch(), Failure::busy);
         ASSERT_TRUE(in.beginRetry());
         // Leaves an entry waiting, so the refusals below come from the old epoch and not from an
         // empty buffer.
         in.append(3, event);
         EXPECT_FALSE(in.takePending(old->epoch, old)) << "ticket of an earlier epoch";
         EXPECT_FALSE(in.takePending(old->epoch, std::nullopt));
       }},
      {"clear while clearing, retry while starting or ready",
       [](DiagnosticIngress& in) {
         EXPECT_FALSE(in.beginRetry());
         in.markReady(in.epoch());
         EXPECT_EQ(in.state(), State::ready());
         EXPECT_FALSE(in.beginRetry());
         ASSERT_TRUE(in.beginClear());
         EXPECT_FALSE(in.beginClear());
       }},
      {"fail is ignored while clearing or for an old epoch",
       [](DiagnosticIngress& in) {
         const auto old = in.epoch();
         const auto epoch = in.beginClear();
         // Even the current epoch cannot fail a clear in progress; only finishClear ends it.
         in.fail(*epoch, Failure::busy);
         in.fail(old, Failure::busy);
         EXPECT_EQ(in.state(), State::clearing());
         // beginClear moved to a new epoch, so the one read before it no longer counts.
         in.finishClear(old, std::nullopt);
         EXPECT_EQ(in.state(), State::clearing()) << "an old epoch cannot finish the clear";
       }},
      {"retire ends everything",
       [](DiagnosticIngress& in) {
         const auto before = in.epoch();
         in.retire();
         EXPECT_EQ(in.state(), State::unavailable(Failure::invalidated));
         EXPECT_FALSE(in.accepts(before));
         // After retiring, even the epoch reported as current is not accepted, and markReady
         // cannot bring the ingress back.
         EXPECT_FALSE(in.accepts(in.epoch()));
         EXPECT_FALSE(in.append(1, event).accepted);
         EXPECT_FALSE(in.beginClear());
         EXPECT_FALSE(in.beginRetry());
         in.markReady(in.epoch());
         EXPECT_EQ(in.state(), State::unavailable(Failure::invalidated));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticIngress ingress;
    // A failed ASSERT inside a check returns from that check only, so the remaining cases still
    // run, each on a fresh ingress.
    c.check(ingress);
  }
}

TEST(DiagnosticIngressTest, DroppedTasksAreCancelled) {
  SimScheduler sim;
  auto queue = sim.makeQueue("journal");
  DiagnosticIngress ingress;
  const auto ticket = ingress.append(1, event).ticket;
  ProbeTask flush(sim, queue);
  ASSERT_TRUE(ingress.attachTimer(flush.handle, *ticket));
  ProbeTask second(sim, queue);
  EXPECT_FALSE(ingress.attachTimer(second.handle, *ticket)) << "one timer per ticket";

  // For maintenance the caller makes the ticket itself, from the current epoch and a random
  // identifier.
  const DiagnosticIngress::Ticket mTicket{ingress.epoch(), Uuid::random()};
  bool maintenanceRan = false;
  ingress.registerMaintenance(
      mTicket, queue->after(std::chrono::seconds(1), [&maintenanceRan] { maintenanceRan = true; }));
  ingress.fail(ingress.epoch(), Failure::storageUnavailable);
  // This call also moves the clock past the maintenance deadline, so it has to come before the
  // check of maintenanceRan.
  EXPECT_TRUE(flush.cancelled());
  EXPECT_FALSE(maintenanceRan);
  EXPECT_FALSE(ingress.finishMaintenance(mTicket));

  // A maintenance task registered for a stale epoch is cancelled at once.
  bool staleRan = false;
  ingress.registerMaintenance(
      mTicket, queue->after(std::chrono::seconds(1), [&staleRan] { staleRan = true; }));
  // The flag proves something only once the deadline has passed.
  sim.advance(std::chrono::seconds(2));
  EXPECT_FALSE(staleRan);
}

TEST(DiagnosticIngressTest, FinishMaintenanceOnlyForItsOwnTicket) {
  SimScheduler sim;
  auto queue = sim.makeQueue("journal");
  DiagnosticIngress ingress;
  const DiagnosticIngress::Ticket ticket{ingress.epoch(), Uuid::random()};
  // The clock never moves in this test, so the task stays pending and the results below depend on
  // the ticket alone.
  ingress.registerMaintenance(ticket, queue->after(std::chrono::seconds(60), [] {}));
  // The epoch matches but the identifier does not. Both must, or one task could end another's
  // registration.
  EXPECT_FALSE(ingress.finishMaintenance({ingress.epoch(), Uuid::random()}));
  EXPECT_TRUE(ingress.finishMaintenance(ticket));
  EXPECT_FALSE(ingress.finishMaintenance(ticket)) << "already finished";
}

} // namespace
} // namespace tamberlyn
