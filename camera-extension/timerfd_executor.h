#pragma once
// A queue whose repeating timers are kernel timerfds on CLOCK_MONOTONIC: a strict period that
// does not drift with the work each tick does, as the camera's 30 Hz output needs. Everything
// else (posted work, one-shot timers) runs on the Asio queue it wraps.
#include "kit/runtime/asio_executor.h"

namespace tamberlyn {

class TimerfdExecutor final : public Executor {
public:
  // `base` must outlive this executor and every timer it made.
  explicit TimerfdExecutor(AsioExecutor& base) : base_(base) {}

  void post(Task task) override { base_.post(std::move(task)); }
  TimerHandle after(Duration delay, Task task) override {
    return base_.after(delay, std::move(task));
  }
  TimerHandle every(Duration first, Duration period, Duration leeway, Task task) override;
  bool isCurrent() const override { return base_.isCurrent(); }
  const Clock& clock() const override { return base_.clock(); }

private:
  AsioExecutor& base_;
};

} // namespace tamberlyn
