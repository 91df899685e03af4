/*
 * Cancels timers through their shared state and tracks, per thread, which executor is running;
 * nested scopes restore the previous one on exit.
 */
#include "kit/runtime/executor.h"

namespace tamberlyn {

void TimerHandle::cancel() {
  if (!state_) return;
  // The exchange lets release run at most once per state.
  if (!state_->cancelled.exchange(true) && state_->release) {
    state_->release();
  }
  state_.reset();
}

namespace detail {
namespace {
thread_local const Executor* current = nullptr;
}

const Executor* currentExecutor() { return current; }

CurrentExecutorScope::CurrentExecutorScope(const Executor* executor) : previous_(current) {
  current = executor;
}

CurrentExecutorScope::~CurrentExecutorScope() { current = previous_; }
} // namespace detail

} // namespace tamberlyn
