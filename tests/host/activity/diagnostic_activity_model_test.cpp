// The Activity model on a main queue the test holds, over a journal whose answers the test gives:
// each row of the table plays one race or failure and checks what the panel would show.
#include "tests/host/activity/support/activity_fixture.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace tamberlyn::testing;
using State = DiagnosticJournalState;
using Failure = DiagnosticJournalFailure;

// One row: `name` is what SCOPED_TRACE prints beside a failed check, and `play` gets a fixture
// that no other row has touched.
struct Case {
  const char* name;
  std::function<void(ActivityFixture&)> play;
};

// Most rows set the journal's fields first and then give the answer. The posted reply runs only
// inside settle(), so the journal must by then look as it would after the real event. A check
// without a settle() before it holds the model to changing within the call itself.
TEST(DiagnosticActivityModel, EdgeCaseTable) {
  const Case cases[] = {
      {"a load publishes the snapshot's rows and the journal's state",
       [](ActivityFixture& f) {
         EXPECT_EQ(f.model->state.get(), State::starting());
         // show() accepts, loads, answers and settles, so everything the load publishes is in
         // place by the next line.
         f.show(activityEntries(3));
         EXPECT_EQ(f.model->rows.get(), activityEntries(3));
         EXPECT_EQ(f.model->state.get(), State::ready());
         EXPECT_FALSE(f.model->clearPending.get());
       }},
      {"a snapshot arriving after reset() publishes nothing",
       [](ActivityFixture& f) {
         f.model->load();
         EXPECT_EQ(f.model->state.get(), State::starting());
         f.model->reset();
         // The call made by load() still waits in the journal after the reset, and the snapshot it
         // gets is an accepted one. Only the reset can be why nothing is published.
         f.journal->answerSnapshot(f.journal->accept(activityEntries(2)));
         f.settle();
         EXPECT_TRUE(f.model->rows.get().empty());
         EXPECT_EQ(f.model->state.get(), State::starting());
         // The journal accepts this entry, but the model lists no rows, so the returned action is
         // empty.
         EXPECT_FALSE(f.model->eventReportAction(activityEntries(2)[0], f.metadata));
       }},
      {"a snapshot the journal no longer accepts gives empty rows and invalidated",
       [](ActivityFixture& f) {
         f.model->load();
         auto snapshot = f.journal->accept(activityEntries(2));
         // The epoch goes between the making of the snapshot and its answer. The reply itself is a
         // success, but rows() then gives nothing for it, and that is what becomes `invalidated`.
         f.journal->newEpoch();
         f.journal->answerSnapshot(snapshot);
         f.settle();
         EXPECT_TRUE(f.model->rows.get().empty());
         EXPECT_EQ(f.model->state.get(), State::unavailable(Failure::invalidated));
       }},
      {"a failed snapshot shows the journal's failure, or clearing while the journal clears",
       [](ActivityFixture& f) {
         f.model->load();
         f.journal->journalState = State::unavailable(Failure::corruptData);
         f.journal->answerSnapshot(Failure::corruptData);
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::unavailable(Failure::corruptData));
         f.model->load();
         f.journal->journalState = State::clearing();
         // The reply says busy while the journal says clearing. The state expected below is the
         // journal's own, not the failure carried by the reply.
         f.journal->answerSnapshot(Failure::busy);
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::clearing());
       }},
      {"a second clear while the first runs does nothing; success loads again",
       [](ActivityFixture& f) {
         f.show(activityEntries(3));
         f.model->clear();
         // No settle() has run since clear(): the rows and the state change at once, before the
         // journal answers.
         EXPECT_EQ(f.model->state.get(), State::clearing());
         EXPECT_TRUE(f.model->rows.get().empty());
         f.model->clear();
         f.model->load(); // the model's own clear loads when it ends
         EXPECT_EQ(f.journal->clearCalls, 1);
         // The snapshot call from show() was already answered, so zero here means that the load()
         // during the clear asked for nothing.
         EXPECT_EQ(f.journal->waitingSnapshots(), 0u);
         f.journal->answerClear();
         f.settle();
         // An ASSERT, because answerSnapshot() below throws when no call waits.
         ASSERT_EQ(f.journal->waitingSnapshots(), 1u);
         EXPECT_EQ(f.model->state.get(), State::starting());
         // A snapshot with no rows is still a success: the model ends in ready, not in a failure.
         f.journal->answerSnapshot(f.journal->accept({}));
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::ready());
         EXPECT_TRUE(f.model->rows.get().empty());
         // The clear has ended: another one may start.
         f.model->clear();
         EXPECT_EQ(f.journal->clearCalls, 2);
       }},
      {"a failed clear shows the failure with the journal's clear flag",
       [](ActivityFixture& f) {
         f.show(activityEntries(1));
         f.model->clear();
         f.journal->journalState = State::unavailable(Failure::keyUnavailable);
         // Set before the answer, so that the flag is already up when settle() runs the reply and
         // the model publishes clearPending.
         f.journal->pendingClear = true;
         f.journal->answerClear(Failure::keyUnavailable);
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::unavailable(Failure::keyUnavailable));
         EXPECT_TRUE(f.model->clearPending.get());
       }},
      {"retry with a pending clear runs the clear, not a journal retry",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::busy);
         f.journal->pendingClear = true;
         f.model->retry();
         EXPECT_EQ(f.journal->clearCalls, 1);
         EXPECT_EQ(f.journal->retryCalls, 0);
         // ScriptedJournal::rows() gives nothing while the state is not ready or a clear is
         // pending. Both fields must be back to normal before the load that follows the clear is
         // answered, or that load would end as invalidated.
         f.journal->journalState = State::ready();
         f.journal->pendingClear = false;
         f.journal->answerClear();
         f.settle();
         f.journal->answerSnapshot(f.journal->accept({}));
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::ready());
       }},
      {"retry of an unavailable journal retries, then loads; a ready one only loads",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::storageUnavailable);
         f.model->retry();
         EXPECT_EQ(f.journal->retryCalls, 1);
         // The old failure is gone as soon as the retry is under way, before the journal has
         // answered it.
         EXPECT_EQ(f.model->state.get(), State::starting());
         f.journal->journalState = State::ready();
         f.journal->answerRetry();
         f.settle();
         f.journal->answerSnapshot(f.journal->accept(activityEntries(1)));
         f.settle();
         EXPECT_EQ(f.model->rows.get().size(), 1u);
         // The journal is ready now, so retryCalls stays at 1 and the one waiting snapshot comes
         // from this call; the earlier one was answered above.
         f.model->retry();
         EXPECT_EQ(f.journal->retryCalls, 1);
         EXPECT_EQ(f.journal->waitingSnapshots(), 1u);
       }},
      {"a retry answered after a reset changes nothing",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::busy);
         f.model->retry();
         f.model->reset();
         // corruptKey differs from the busy state the journal had before, so a late reply that got
         // through would be visible in the state.
         f.journal->answerRetry(Failure::corruptKey);
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::starting());
         EXPECT_EQ(f.journal->snapshotCalls, 0);
       }},
      {"refresh during a preview only flushes and revalidates",
       [](ActivityFixture& f) {
         f.show(activityEntries(2));
         ASSERT_TRUE(f.openPreview());
         // show() and openPreview() have each asked for a snapshot by now, so later checks count
         // from here rather than from zero.
         const int snapshots = f.journal->snapshotCalls;
         f.model->refresh();
         EXPECT_EQ(f.journal->flushCalls, 1);
         f.journal->answerFlush(Failure::busy); // a flush error is ignored
         f.settle();
         EXPECT_EQ(f.journal->snapshotCalls, snapshots);
         EXPECT_EQ(f.model->rows.get(), activityEntries(2));
         EXPECT_TRUE(f.reports().preview.get());
         // Without the preview it loads again.
         f.reports().invalidate();
         // Nothing is answered or settled before the next check: with no preview open, refresh()
         // asks for the snapshot within the call, without waiting for a flush.
         f.model->refresh();
         EXPECT_EQ(f.journal->snapshotCalls, snapshots + 1);
       }},
      {"revalidate keeps valid rows and drops stale ones as invalidated",
       [](ActivityFixture& f) {
         f.show(activityEntries(2));
         f.model->revalidate();
         EXPECT_EQ(f.model->rows.get().size(), 2u);
         // Empties acceptedEpochs, so rows() gives nothing for the shown snapshot although the
         // journal's state is still ready.
         f.journal->newEpoch(); // a clear elsewhere
         f.model->revalidate();
         EXPECT_TRUE(f.model->rows.get().empty());
         EXPECT_EQ(f.model->state.get(), State::unavailable(Failure::invalidated));
       }},
      {"revalidate adopts the end of a clear started elsewhere",
       [](ActivityFixture& f) {
         f.journal->journalState = State::clearing();
         f.model->load();
         f.journal->answerSnapshot(Failure::busy);
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::clearing());
         // The journal is still clearing, so the state must stay. It moves only after the
         // journal's own state has changed, and then without a new load.
         f.model->revalidate();
         EXPECT_EQ(f.model->state.get(), State::clearing());
         f.journal->journalState = State::ready();
         f.model->revalidate();
         EXPECT_EQ(f.model->state.get(), State::ready());
       }},
      {"a load while the journal has a clear pending shows its state without reading",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::busy);
         f.journal->pendingClear = true;
         f.model->load();
         // A pending clear stops the load before it reads. In the row above, a journal that was
         // only clearing was still asked for a snapshot.
         EXPECT_EQ(f.journal->snapshotCalls, 0);
         EXPECT_EQ(f.model->state.get(), State::unavailable(Failure::busy));
         EXPECT_TRUE(f.model->clearPending.get());
       }},
      {"no event action for an aged-out row; a listed row's action prepares its report",
       [](ActivityFixture& f) {
         const auto rows = activityEntries(3);
         f.show(rows);
         // Set after show(): row 0 was listed when the snapshot came and has aged out since.
         // Whether it gets an action depends on what the journal gives now.
         f.journal->expired = {rows[0]};
         EXPECT_FALSE(f.model->eventReportAction(rows[0], f.metadata));
         auto action = f.model->eventReportAction(rows[2], f.metadata);
         ASSERT_TRUE(action);
         (*action)();
         f.settle();
         // No snapshot is answered between the action and this line, so the report is made from
         // the rows already shown. openPreview() has to answer a fresh one.
         const auto preview = f.reports().presentedPreview.get();
         ASSERT_TRUE(preview);
         // Two rows are still valid at this point; a count of 1 shows that the report holds only
         // the chosen one.
         EXPECT_EQ(preview->report().eventCount, 1u);
       }},
      {"the unavailable key policy ends in unsupportedBuild after the first load",
       [](ActivityFixture& f) {
         f.model->load();
         // The load started while the journal still said ready, so the failure reaches the model
         // only with the answer.
         f.journal->journalState = State::unavailable(Failure::unsupportedBuild);
         f.journal->answerSnapshot(Failure::unsupportedBuild);
         f.settle();
         EXPECT_EQ(f.model->state.get(), State::unavailable(Failure::unsupportedBuild));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so call counts, accepted epochs and expired entries start from
    // nothing.
    ActivityFixture fixture;
    c.play(fixture);
  }
}

} // namespace
} // namespace tamberlyn
