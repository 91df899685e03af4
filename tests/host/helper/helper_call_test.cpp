// The call state machine over a scripted in-memory channel, on virtual time.
#include "host/helper/helper_call.h"
#include "host/helper/helper_status.h"
#include "kit/runtime/sim_scheduler.h"

#include <deque>
#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using F = HelperCallFailure;

// A channel the test answers by hand: it records what was sent and holds the call's callbacks
// until invalidated, as a real connection does.
class ScriptedConnection final : public HelperConnection {
public:
  // Once invalidated, a new handler is dropped: a stored one could keep the ended call alive.
  void setFailureHandler(FailureHandler handler) override {
    if (!invalidated)
      failure_ = std::move(handler);
  }
  void resume() override { ++resumes; }
  // Requests stay recorded for the checks, while reply handlers queue in awaiting_ and are used up
  // in sending order. The frame header is skipped before decoding. A frame that fails to decode
  // fails the test and queues no handler.
  void send(SecretBytes frame, ReplyHandler onReply) override {
    if (invalidated)
      return;
    auto request = decodeHelperRequest(frame.view().subspan(helperFrameHeaderSize));
    ASSERT_TRUE(request);
    requests.push_back(std::move(*request));
    awaiting_.push_back(std::move(onReply));
  }
  // Drops the callbacks without running them. That breaks the ownership loop between connection
  // and call, which onlyResult() checks through the use count. The recorded requests stay
  // readable.
  void invalidate() override {
    invalidated = true;
    failure_ = nullptr;
    awaiting_.clear();
  }

  // Answers the status request the way a compatible daemon of build 7 does.
  void answerStatus() {
    ASSERT_FALSE(requests.empty());
    // The reply has to carry the challenge of this very request; the case "another challenge"
    // below shows that any other is refused.
    const auto status = helperStatusReply(requests.front().challenge, "7");
    reply(JsonCoding<Bytes>::encode(*status).get<std::string>());
  }
  void reply(std::optional<std::string> text) {
    if (awaiting_.empty())
      return; // a reply after the end: the connection is gone
    // Taken out of the queue before it runs, because the handler may send again or invalidate the
    // connection, which clears awaiting_ and would destroy a handler still running there.
    auto handler = std::move(awaiting_.front());
    awaiting_.pop_front();
    handler(HelperReply{std::move(text)});
  }
  void fail(F failure) {
    // The exchange delivers a failure at most once and keeps the handler alive while it runs, even
    // if it invalidates the connection. After invalidation this does nothing.
    if (auto handler = std::exchange(failure_, nullptr))
      handler(failure);
  }

  int resumes = 0;
  bool invalidated = false;
  std::vector<HelperRequest> requests;

private:
  FailureHandler failure_;
  std::deque<ReplyHandler> awaiting_;
};

class HelperCallTest : public ::testing::Test {
protected:
  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  std::shared_ptr<Executor> deadlines = sim.makeQueue("deadlines");
  // Keeps each connection after its call has ended so the checks can still read it. A use count of
  // 1 then means that only the test holds it.
  std::vector<std::shared_ptr<ScriptedConnection>> connections;
  // Uses main and deadlines, so it must be declared after them: members are initialised in
  // declaration order.
  HelperCallEnvironment environment{main, deadlines,
                                    [this] {
                                      connections.push_back(std::make_shared<ScriptedConnection>());
                                      return connections.back();
                                    },
                                    nullptr};
  std::vector<HelperCallResult> results;
  // True only while performHelperCall is on the stack, so the completion can prove that it was not
  // run from inside the call.
  bool insideCall = false;
  int operations = 0;

  // Starts a call with a 30 s limit and returns before its result is in. The operation runs only
  // if the call gets as far as the real request, so operations staying 0 shows that nothing was
  // handed over.
  void start(
      std::shared_ptr<HelperCallCancellation> cancellation = nullptr,
      std::function<bool()> authorized = [] { return true; }) {
    insideCall = true;
    performHelperCall(
        environment,
        [this](HelperProxy& proxy, HelperProxy::Reply reply) {
          ++operations;
          proxy.syncAccess(Bytes{'{', '}'}, std::move(reply));
        },
        std::move(authorized), std::move(cancellation), 30s,
        [this](HelperCallResult result) {
          EXPECT_TRUE(main->isCurrent());
          EXPECT_FALSE(insideCall);
          results.push_back(result);
        });
    insideCall = false;
  }

  // The connection of the latest call; after a second start() the earlier one is reachable only
  // through connections.
  ScriptedConnection& connection() { return *connections.back(); }

  // Status answered and the real request handed over.
  void startAndSend(std::shared_ptr<HelperCallCancellation> cancellation = nullptr) {
    start(std::move(cancellation));
    connection().answerStatus();
    // The status outcome is handled on the main queue, so the second request appears only once
    // that queue has run.
    sim.runUntilIdle();
    ASSERT_EQ(connection().requests.size(), 2u);
    ASSERT_EQ(connection().requests[1].method, HelperMethod::syncAccess);
  }

  // The one result, and that the ended call let go of its connection.
  HelperCallResult onlyResult() {
    // Results arrive through the main queue, so it is drained first. A test making several calls
    // must clear results between them, or the count is no longer 1.
    sim.runUntilIdle();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_TRUE(connection().invalidated);
    EXPECT_EQ(connections.back().use_count(), 1) << "the ended call is still alive";
    // The fallback only avoids front() on an empty vector; the size check above has already failed
    // the test by then.
    return results.empty() ? HelperCallResult::acknowledged() : results.front();
  }
};

TEST_F(HelperCallTest, ConnectionFailuresBeforeAndAfterSending) {
  // The same failure ends differently on each side of sending: before it the helper cannot have
  // acted, so notSent; after it the helper may have, so unconfirmed.
  for (const auto failure :
       {F::unavailable, F::identity, F::interrupted, F::invalidated, F::invalidReply}) {
    SCOPED_TRACE(std::string(helperCallFailureName(failure)));
    results.clear();
    start();
    connection().fail(failure);
    EXPECT_EQ(onlyResult(), HelperCallResult::notSent(failure));
    EXPECT_EQ(connection().requests.size(), 1u); // the status request only

    results.clear();
    startAndSend();
    connection().fail(failure);
    EXPECT_EQ(onlyResult(), HelperCallResult::unconfirmed(failure));
  }
}

TEST_F(HelperCallTest, StatusRepliesThatFailTheCheckNeverSend) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Bytes& challenge)> reply;
    HelperCallResult expected;
  };
  const auto encode = [](const Bytes& bytes) {
    return JsonCoding<Bytes>::encode(bytes).get<std::string>();
  };
  const Case cases[] = {
      {"none", [](const Bytes&) { return std::nullopt; },
       HelperCallResult::notSent(F::invalidReply)},
      {"not Base64", [](const Bytes&) { return "%%"; }, HelperCallResult::notSent(F::invalidReply)},
      {"version 2",
       [&](const Bytes& challenge) {
         // Only the version is wrong, the challenge being the right one, so this yields
         // incompatible where the other cases yield invalidReply.
         auto status = JsonCoding<HelperServiceStatus>::encode({2, 7, "administration", challenge});
         return encode(writeJson(status));
       },
       HelperCallResult::notSent(F::incompatible)},
      {"another challenge",
       [&](const Bytes& challenge) {
         Bytes other = challenge;
         // One flipped bit is enough to make the challenge a different one.
         other[0] ^= 1;
         return encode(*helperStatusReply(other, "7"));
       },
       HelperCallResult::notSent(F::invalidReply)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    results.clear();
    start();
    // Each call has its own challenge, so the case builds its reply from the request just
    // recorded.
    connection().reply(test.reply(connection().requests.at(0).challenge));
    EXPECT_EQ(onlyResult(), test.expected);
    EXPECT_EQ(operations, 0);
  }
}

TEST_F(HelperCallTest, RepliesToTheRealRequest) {
  startAndSend();
  // One resume serves both the status request and the real one.
  EXPECT_EQ(connection().resumes, 1);
  EXPECT_EQ(connection().requests[0].challenge.size(), 32u);
  // For the real request no text means success and any text is an error. For the status request no
  // text is an invalid reply.
  connection().reply(std::nullopt);
  EXPECT_EQ(onlyResult(), HelperCallResult::acknowledged());

  results.clear();
  startAndSend();
  connection().reply("The paired devices couldn't be read.");
  EXPECT_EQ(onlyResult(), HelperCallResult::unconfirmed(F::reportedFailure));
  // The caller gets the fixed message, not the helper's own words.
  EXPECT_EQ(results[0].message(), std::string(HelperCallResult::unconfirmedMessage));
}

TEST_F(HelperCallTest, CancellationBeforeTheCallNeverConnects) {
  auto cancellation = std::make_shared<HelperCallCancellation>();
  cancellation->cancel();
  start(cancellation);
  // A connection object exists even for a call cancelled beforehand, but it is not resumed and
  // nothing is sent on it.
  EXPECT_EQ(connection().resumes, 0);
  EXPECT_TRUE(connection().requests.empty());
  EXPECT_TRUE(results.empty()); // never inside the call
  EXPECT_EQ(onlyResult(), HelperCallResult::notSent(F::cancelled));

  // A cancellation serves one call: a second call bound to it is refused the same way.
  auto used = std::make_shared<HelperCallCancellation>();
  results.clear();
  start(used);
  // connection() now means this second call's connection. The refused call finishes first, so its
  // result is results[0] although it was started last.
  start(used);
  EXPECT_EQ(connection().resumes, 0);
  sim.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], HelperCallResult::notSent(F::cancelled));
  // The first call, bound to it, is undisturbed and still ends by itself.
  sim.advance(30s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], HelperCallResult::notSent(F::timedOut));
}

TEST_F(HelperCallTest, CancellationDuringTheStatusAndAfterSending) {
  auto early = std::make_shared<HelperCallCancellation>();
  start(early);
  early->cancel();
  connection().answerStatus(); // too late: the call has ended
  EXPECT_EQ(onlyResult(), HelperCallResult::notSent(F::cancelled));
  EXPECT_EQ(operations, 0);

  auto late = std::make_shared<HelperCallCancellation>();
  results.clear();
  startAndSend(late);
  // The request is already out, so cancelling can no longer promise that nothing happened: the
  // result is unconfirmed, not notSent.
  late->cancel();
  connection().reply(std::nullopt); // a late success changes nothing
  EXPECT_EQ(onlyResult(), HelperCallResult::unconfirmed(F::cancelled));

  // A cancellation fired while the status outcome waits for the main queue.
  auto racing = std::make_shared<HelperCallCancellation>();
  results.clear();
  start(racing);
  connection().answerStatus();
  // The status was good, but its outcome has not yet run on the main queue. The cancellation must
  // still win, and nothing may be sent.
  racing->cancel();
  EXPECT_EQ(onlyResult(), HelperCallResult::notSent(F::cancelled));
}

TEST_F(HelperCallTest, DeadlineOnBothSidesOfSending) {
  start();
  // At 29.999 s the call is still open; the next millisecond reaches the limit.
  sim.advance(30s - 1ms);
  EXPECT_TRUE(results.empty());
  sim.advance(1ms);
  connection().answerStatus(); // the late status is ignored
  EXPECT_EQ(onlyResult(), HelperCallResult::notSent(F::timedOut));
  EXPECT_EQ(connection().requests.size(), 1u); // the real request was never sent

  results.clear();
  startAndSend();
  sim.advance(30s);
  connection().reply(std::nullopt);
  EXPECT_EQ(onlyResult(), HelperCallResult::unconfirmed(F::timedOut));

  // A call that ended early leaves no deadline to fire later.
  results.clear();
  startAndSend();
  connection().reply(std::nullopt);
  sim.runUntilIdle();
  // Twice the limit: a deadline left behind would add a second result, which onlyResult() would
  // count.
  sim.advance(60s);
  EXPECT_EQ(onlyResult(), HelperCallResult::acknowledged());
}

TEST_F(HelperCallTest, RefusedAuthorizationNeverSends) {
  int asked = 0;
  // Authorization is asked once, on the main queue, after the status has passed and before the
  // operation runs. A refusal is reported as cancelled.
  start(nullptr, [&] {
    ++asked;
    EXPECT_TRUE(main->isCurrent());
    return false;
  });
  connection().answerStatus();
  EXPECT_EQ(onlyResult(), HelperCallResult::notSent(F::cancelled));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(operations, 0);
  EXPECT_EQ(connection().requests.size(), 1u);
}

TEST_F(HelperCallTest, AnOperationMayAnswerItself) {
  // The operation answers without using the proxy, so only the status request goes out. The result
  // is still unconfirmed, because the operation had been started.
  performHelperCall(
      environment, [](HelperProxy&, HelperProxy::Reply reply) { reply("Unavailable"); },
      [] { return true; }, nullptr, 30s,
      [this](HelperCallResult result) { results.push_back(result); });
  connection().answerStatus();
  EXPECT_EQ(onlyResult(), HelperCallResult::unconfirmed(F::reportedFailure));
  EXPECT_EQ(connection().requests.size(), 1u);
}

#ifndef NDEBUG
TEST_F(HelperCallTest, AuthorizationMustNotStartACall) {
  // The threadsafe style runs the test binary anew for the death check instead of continuing in a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start(nullptr, [this] {
          // Starts a second call from within the first one's authorization. The whole scenario
          // sits inside EXPECT_DEATH, because its effects take place in the child process only.
          start();
          return true;
        });
        connection().answerStatus();
        sim.runUntilIdle();
      },
      "");
}
#endif

} // namespace
} // namespace tamberlyn
