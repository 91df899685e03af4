#pragma once
// The one way the app calls its privileged helper. Each call makes its own connection, proves
// the daemon with a fresh status challenge, asks the caller once more whether the request is
// still wanted, sends it, and reports truthfully how it ended: surely not sent, sent but
// unconfirmed, or acknowledged. The completion runs exactly once, always later, on the main queue.
#include "host/core/helper_call_cancellation.h"
#include "host/core/helper_call_result.h"
#include "host/helper/helper_connection.h"
#include "kit/runtime/clock.h"
#include "kit/runtime/executor.h"

#include <functional>
#include <memory>

namespace tamberlyn {

struct HelperCallEnvironment {
  // The main queue: status handling, the authorization, the operation and every completion.
  std::shared_ptr<Executor> main;
  // Where deadlines fire; any queue but one the call may block.
  std::shared_ptr<Executor> deadlines;
  HelperConnectionFactory makeConnection;
  // The status challenge; 32 random bytes unless a test says otherwise.
  std::function<Bytes()> makeChallenge;
};

// Sends the real request through the proxy and hands its reply to `reply`. Runs on the main
// queue, once, only after the status check and the authorization passed.
using HelperOperation = std::function<void(HelperProxy& proxy, HelperProxy::Reply reply)>;

// Every caller passes 30 s.
inline constexpr Duration helperCallTimeout = std::chrono::seconds(30);

// `isAuthorized` runs on the main queue, under the call's lock, just before the request is sent:
// it must neither start nor end a helper call (checked in debug builds). `cancellation` may be
// null; it serves one call only.
void performHelperCall(const HelperCallEnvironment& environment, HelperOperation operation,
                       std::function<bool()> isAuthorized,
                       std::shared_ptr<HelperCallCancellation> cancellation, Duration timeout,
                       std::function<void(HelperCallResult)> completion);

} // namespace tamberlyn
