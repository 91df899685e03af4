/*
 * Builds repeating timers from kernel timer descriptors and runs their ticks on the wrapped Asio
 * queue. A new timer is armed in the kernel first, then its first wait is posted to that queue.
 * Each tick drains the descriptor, runs the task and waits again until the shared state says
 * cancelled. Where the kernel refuses a timer, the wrapped queue's own repeating timer takes over.
 */
#include "camera-extension/timerfd_executor.h"

#include <asio.hpp>
#include <sys/timerfd.h>

namespace tamberlyn {

namespace {

// Splits into whole seconds and the remaining nanoseconds, since the kernel rejects a nanosecond
// part of a full second or more: 1.5 s becomes {1, 500000000}.
timespec toTimespec(Duration duration) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

// Kept alive by its own pending wait, so it must be held by a shared_ptr before wait() is called.
// Once a wait ends without starting another, the last reference goes and the descriptor closes.
struct PeriodicTimer : std::enable_shared_from_this<PeriodicTimer> {
  PeriodicTimer(asio::io_context& context, std::shared_ptr<TimerState> state, Task task)
      : descriptor(context), state(std::move(state)), task(std::move(task)) {}

  void wait() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const asio::error_code& error) {
                            if (error || self->state->cancelled.load())
                              return;
                            // Ticks missed while the queue was busy collapse into one.
                            std::uint64_t expirations = 0;
                            (void)::read(self->descriptor.native_handle(), &expirations,
                                         sizeof expirations);
                            // The task may cancel its own timer, hence the second look at the flag
                            // before waiting again.
                            self->task();
                            if (!self->state->cancelled.load())
                              self->wait();
                          });
  }

  asio::posix::stream_descriptor descriptor;
  std::shared_ptr<TimerState> state;
  Task task;
};

} // namespace

TimerHandle TimerfdExecutor::every(Duration first, Duration period, Duration, Task task) {
  auto state = std::make_shared<TimerState>();
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0)
    return base_.every(first, period, Duration::zero(), std::move(task));
  itimerspec spec{};
  spec.it_interval = toTimespec(period);
  // A zero first expiry would disarm the timer: "now" is the next nanosecond.
  spec.it_value = toTimespec(std::max(first, Duration(std::chrono::nanoseconds(1))));
  auto timer = std::make_shared<PeriodicTimer>(base_.context(), state, std::move(task));
  timer->descriptor.assign(fd);
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0)
    return base_.every(first, period, Duration::zero(), std::move(timer->task));
  // The descriptor is only touched on the base queue; cancelling closes it there.
  std::weak_ptr<PeriodicTimer> weak = timer;
  // Holds the timer weakly: the timer owns the state and the state owns this callback, so a strong
  // reference would make a cycle.
  state->release = [base = &base_, weak] {
    base->post([weak] {
      if (auto strong = weak.lock()) {
        asio::error_code ignored;
        strong->descriptor.close(ignored);
      }
    });
  };
  base_.post([timer] { timer->wait(); });
  return TimerHandle(std::move(state));
}

} // namespace tamberlyn
