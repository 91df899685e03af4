#pragma once
// Serial queues. Every component confines its state to one executor and reaches others only by
// posting to them; nothing blocks waiting for another queue.
#include <atomic>
#include <functional>
#include <memory>

#include "kit/runtime/clock.h"
#include "kit/runtime/task.h"

namespace tamberlyn {

// Shared between a scheduled timer and its handle. The executor checks `cancelled` on its own
// queue right before running the work, so cancelling from the owning queue is exact: the work
// never runs afterwards.
struct TimerState {
  std::atomic<bool> cancelled{false};
  // Lets the executor release resources early (an asio timer, a queued entry); may be empty.
  std::function<void()> release;
};

// Owns one scheduled timer; destroying or reassigning it cancels the timer.
class TimerHandle {
public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  TimerHandle(TimerHandle&& other) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel();
  // True while a timer is held and has not been cancelled (a fired one-shot still counts).
  bool isArmed() const { return state_ && !state_->cancelled.load(); }

private:
  std::shared_ptr<TimerState> state_;
};

class Executor {
public:
  virtual ~Executor() = default;
  // Runs `task` on this queue after everything posted before it.
  virtual void post(Task task) = 0;
  // Runs `task` once after `delay`, unless the handle is cancelled or dropped first.
  virtual TimerHandle after(Duration delay, Task task) = 0;
  // Runs `task` after `first`, then every `period`, until the handle is cancelled or dropped.
  // `leeway` is how late a tick may run; executors may use it to batch wake-ups.
  virtual TimerHandle every(Duration first, Duration period, Duration leeway, Task task) = 0;
  // True when the calling code runs on this queue.
  virtual bool isCurrent() const = 0;
  // The clock this executor's timers follow.
  virtual const Clock& clock() const = 0;
};

namespace detail {
// The executor whose task the calling thread is running, if any.
const Executor* currentExecutor();
// Marks the calling thread as running `executor`'s work for the scope of the guard.
class CurrentExecutorScope {
public:
  explicit CurrentExecutorScope(const Executor* executor);
  ~CurrentExecutorScope();
  CurrentExecutorScope(const CurrentExecutorScope&) = delete;
  CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

private:
  const Executor* previous_;
};
} // namespace detail

} // namespace tamberlyn
