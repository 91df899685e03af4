/*
 * Binding and cancelling meet under one mutex, so whichever comes second sees the first: a late
 * bind is refused, and a handler bound in time is there for cancel to take. The stage text is a
 * separate string under its own mutex, read as a copy.
 */
#include "host/core/helper_call_cancellation.h"

#include <utility>

namespace tamberlyn {

bool HelperCallCancellation::bind(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  if (cancelled_ || bound_)
    return false;
  bound_ = true;
  handler_ = std::move(handler);
  return true;
}

void HelperCallCancellation::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard guard(lock_);
    if (cancelled_)
      return;
    cancelled_ = true;
    // Emptying the member under the lock lets only one of cancel and clearHandler get the handler,
    // which may then call back into this object without deadlocking.
    handler = std::exchange(handler_, nullptr);
  }
  if (handler)
    handler();
}

bool HelperCallCancellation::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void HelperCallCancellation::clearHandler() {
  std::function<void()> dropped;
  {
    std::lock_guard guard(lock_);
    dropped = std::exchange(handler_, nullptr);
  }
  // Destroyed outside the lock: what it captured may take locks of its own when released.
}

LoginWindowStage& LoginWindowStage::shared() {
  static LoginWindowStage stage;
  return stage;
}

void LoginWindowStage::set(std::string stage) {
  std::lock_guard guard(lock_);
  stage_ = std::move(stage);
}

std::string LoginWindowStage::current() const {
  std::lock_guard guard(lock_);
  return stage_;
}

} // namespace tamberlyn
