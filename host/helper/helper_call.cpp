/*
 * Carries one request to the helper from connection to result. `performHelperCall` wires a
 * `PendingHelperCall` to the connection's failure handler, the cancellation and the deadline, then
 * resumes the connection and sends a status challenge. The checked reply reaches `handleStatus` on
 * the main queue, which asks for authorization and hands the operation a proxy. Connection
 * failure, cancellation, timeout and the real reply all race into `finish`, where the first to
 * take `completion_` under `lock_` decides the result and later ones do nothing. `HelperProxy`
 * turns each daemon method into a request frame.
 */
#include "host/helper/helper_call.h"

#include "host/helper/helper_status.h"
#include "kit/crypto/random.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace tamberlyn {

namespace {

// Set while `isAuthorized` runs: starting or ending a call from there would take the call's own
// lock again.
thread_local bool insideAuthorization = false;

// Compiles to nothing when NDEBUG is defined. The flag is per thread, so only a call started or
// ended on the authorizing thread itself is caught.
void checkNotInsideAuthorization() {
#ifndef NDEBUG
  if (insideAuthorization) {
    // A broken invariant of our own: the lock would deadlock.
    std::abort();
  }
#endif
}

// Must be owned by a shared_ptr, because `finish` and `handleStatus` use `shared_from_this`. The
// call and its connection refer to each other through the failure handler until `finish`
// invalidates the connection.
class PendingHelperCall : public std::enable_shared_from_this<PendingHelperCall> {
public:
  PendingHelperCall(std::shared_ptr<Executor> main, std::shared_ptr<HelperConnection> connection,
                    HelperOperation operation, std::function<bool()> isAuthorized,
                    std::shared_ptr<HelperCallCancellation> cancellation,
                    std::function<void(HelperCallResult)> completion)
      : main_(std::move(main)), connection_(std::move(connection)),
        completion_(std::move(completion)), operation_(std::move(operation)),
        isAuthorized_(std::move(isAuthorized)), cancellation_(std::move(cancellation)) {}

  // Ends the call with a failure: notSent before the request went out, unconfirmed after.
  void fail(HelperCallFailure failure) { finish(std::nullopt, failure); }
  // Ends the call with the outcome of the real request's reply, as given.
  void finishWith(HelperCallResult result) { finish(result, HelperCallFailure::unavailable); }

  void bindCancellation() {
    if (!cancellation_)
      return;
    std::weak_ptr<PendingHelperCall> weak = weak_from_this();
    // The handler refers to the call weakly, so a cancellation object that lives longer does not
    // keep an ended call alive.
    const bool bound = cancellation_->bind([weak] {
      if (auto self = weak.lock())
        self->fail(HelperCallFailure::cancelled);
    });
    if (!bound) {
      fail(HelperCallFailure::cancelled);
      return;
    }
    // Cancellation may fire between `bind` and this lock. `finish` then saw the ownership flag
    // still false and left the handler bound, so it is cleared here instead.
    bool ended = false;
    {
      std::lock_guard guard(lock_);
      ownsCancellationBinding_ = static_cast<bool>(completion_);
      ended = !completion_;
    }
    if (ended)
      cancellation_->clearHandler();
  }

  bool hasEnded() {
    std::lock_guard guard(lock_);
    return !completion_;
  }

  void setDeadline(TimerHandle deadline) {
    std::lock_guard guard(lock_);
    if (completion_)
      deadline_ = std::move(deadline);
    // An ended call drops the handle here, which cancels the timer.
  }

  // On the main queue.
  void handleStatus(std::optional<HelperCallFailure> check) {
    // `finish` takes this same non-recursive lock, so each failing path below unlocks before
    // calling `fail`. A status reply for an ended call, or a second one, stops at the check.
    std::unique_lock guard(lock_);
    if (!completion_ || !operation_ || probeResolved_)
      return;
    probeResolved_ = true;
    if (check) {
      guard.unlock();
      fail(*check);
      return;
    }
    if (cancellation_ && cancellation_->isCancelled()) {
      guard.unlock();
      fail(HelperCallFailure::cancelled);
      return;
    }
    insideAuthorization = true;
    // The lock stays held from the question until `sent_` is set, so no timeout or cancellation
    // can end the call in between as not sent after a yes. An empty `isAuthorized_` counts as a
    // yes.
    const bool authorized = !isAuthorized_ || isAuthorized_();
    insideAuthorization = false;
    if (!authorized) {
      guard.unlock();
      fail(HelperCallFailure::cancelled);
      return;
    }
    auto operation = std::exchange(operation_, nullptr);
    // Set before the operation runs: a failure in the middle of sending must count as unconfirmed,
    // since the helper may already have the request.
    sent_ = true;
    guard.unlock();
    // The proxy is a local, so the operation must send through it before returning. The lock is
    // free by now, so a reply given at once from inside the operation can reach `finish`.
    HelperProxy proxy(connection_);
    operation(proxy, [self = shared_from_this()](std::optional<std::string> error) {
      // The helper's sentence is not passed on: any text is an unconfirmed request.
      self->finishWith(error ? HelperCallResult::unconfirmed(HelperCallFailure::reportedFailure)
                             : HelperCallResult::acknowledged());
    });
  }

private:
  void finish(std::optional<HelperCallResult> given, HelperCallFailure failure) {
    checkNotInsideAuthorization();
    // The connection's callbacks may hold the last references; keep this alive to the end.
    auto self = shared_from_this();
    std::function<void(HelperCallResult)> completion;
    bool sent = false;
    bool ownsBinding = false;
    TimerHandle deadline;
    {
      // State is only taken out under the lock; the timer, cancellation, connection and executor
      // are called after it is released, so they may call back into this object.
      std::lock_guard guard(lock_);
      if (!completion_)
        return;
      completion = std::exchange(completion_, nullptr);
      operation_ = nullptr;
      sent = sent_;
      ownsBinding = ownsCancellationBinding_;
      deadline = std::move(deadline_);
    }
    deadline.cancel();
    if (ownsBinding && cancellation_)
      cancellation_->clearHandler();
    connection_->invalidate();
    // A given outcome wins over `failure`. Otherwise `sent` decides: a timeout while waiting for
    // the status reply gives notSent(timedOut), the same timeout after the operation started gives
    // unconfirmed(timedOut).
    const HelperCallResult result = given ? *given
                                          : (sent ? HelperCallResult::unconfirmed(failure)
                                                  : HelperCallResult::notSent(failure));
    main_->post([completion = std::move(completion), result] { completion(result); });
  }

  std::mutex lock_;
  const std::shared_ptr<Executor> main_;
  const std::shared_ptr<HelperConnection> connection_;
  // Doubles as the sign that the call is open: empty means ended. Guarded by `lock_`, like the
  // other fields that are not const.
  std::function<void(HelperCallResult)> completion_;
  // Emptied when the request goes out or the call ends, so it cannot run twice.
  HelperOperation operation_;
  std::function<bool()> isAuthorized_;
  const std::shared_ptr<HelperCallCancellation> cancellation_;
  bool sent_ = false;
  bool probeResolved_ = false;
  bool ownsCancellationBinding_ = false;
  TimerHandle deadline_;
};

} // namespace

void performHelperCall(const HelperCallEnvironment& environment, HelperOperation operation,
                       std::function<bool()> isAuthorized,
                       std::shared_ptr<HelperCallCancellation> cancellation, Duration timeout,
                       std::function<void(HelperCallResult)> completion) {
  checkNotInsideAuthorization();
  auto connection = environment.makeConnection();
  auto call = std::make_shared<PendingHelperCall>(environment.main, connection,
                                                  std::move(operation), std::move(isAuthorized),
                                                  std::move(cancellation), std::move(completion));
  // The connection's handler holds the call until the connection is invalidated.
  connection->setFailureHandler([call](HelperCallFailure failure) { call->fail(failure); });
  call->bindCancellation();
  if (call->hasEnded())
    return; // refused binding: the connection was never resumed
  std::weak_ptr<PendingHelperCall> weak = call;
  // Armed before `resume`, so the one timeout covers connecting, the status check, authorization
  // and the real reply.
  call->setDeadline(environment.deadlines->after(timeout, [weak] {
    if (auto alive = weak.lock())
      alive->fail(HelperCallFailure::timedOut);
  }));
  connection->resume();
  Bytes challenge = environment.makeChallenge ? environment.makeChallenge()
                                              : randomBytes(HelperServiceStatus::challengeLength);
  HelperProxy proxy(connection);
  // The lambda keeps its own copy of the challenge, because the reply is verified against exactly
  // the bytes that were sent.
  proxy.status(challenge, [call, challenge, main = environment.main](std::optional<Bytes> reply) {
    // Checked where the reply arrived; only the outcome travels to the main queue.
    const auto check = verifyHelperStatusReply(reply, challenge);
    // Authorization and the operation belong on the main queue; a reply arriving elsewhere is
    // posted there, and one already there is handled without another hop.
    if (main->isCurrent()) {
      call->handleStatus(check);
      return;
    }
    main->post([call, check] { call->handleStatus(check); });
  });
}

void HelperProxy::status(Bytes challenge, std::function<void(std::optional<Bytes>)> reply) {
  HelperRequest request;
  request.method = HelperMethod::status;
  request.challenge = std::move(challenge);
  connection_->send(encodeHelperRequestFrame(request),
                    [reply = std::move(reply)](HelperReply answer) { reply(statusBytes(answer)); });
}

// Passes on the answer's text alone. `handleStatus` reads no text as acknowledged and any text,
// even an empty string, as a reported failure.
void HelperProxy::sendText(const HelperRequest& request, Reply reply) {
  connection_->send(
      encodeHelperRequestFrame(request),
      [reply = std::move(reply)](HelperReply answer) { reply(std::move(answer.text)); });
}

void HelperProxy::syncAccess(Bytes accessFile, Reply reply) {
  HelperRequest request;
  request.method = HelperMethod::syncAccess;
  request.accessFile = std::move(accessFile);
  sendText(request, std::move(reply));
}

void HelperProxy::updateAppFromPath(std::string path, Reply reply) {
  HelperRequest request;
  request.method = HelperMethod::updateAppFromPath;
  request.path = std::move(path);
  sendText(request, std::move(reply));
}

void HelperProxy::restartWithUser(std::optional<std::string> user,
                                  std::optional<SecretBytes> password, Reply reply) {
  HelperRequest request;
  request.method = HelperMethod::restartWithUser;
  request.user = std::move(user);
  request.password = std::move(password);
  sendText(request, std::move(reply));
  // `request` goes out of scope here and wipes the password; the frame wipes itself once sent.
}

} // namespace tamberlyn
