#pragma once
// A queue that keeps what is posted to it until the test lets it run: a test holds it to play a
// queue that is stuck, or to act between a post and its work.
#include "kit/runtime/executor.h"

#include <mutex>
#include <vector>

namespace tamberlyn::testing {

class HeldQueue final : public Executor {
public:
  explicit HeldQueue(const Clock& clock = Clock::system()) : clock_(clock) {}

  void post(Task task) override {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Timers are not what a held queue plays.
  TimerHandle after(Duration, Task) override { return {}; }
  TimerHandle every(Duration, Duration, Duration, Task) override { return {}; }
  bool isCurrent() const override { return running_; }
  const Clock& clock() const override { return clock_; }

  std::size_t waiting() const {
    std::lock_guard guard(mutex_);
    return tasks_.size();
  }
  // Runs, on the calling thread, what waits now; returns how many tasks ran.
  std::size_t release() {
    std::vector<Task> tasks;
    {
      std::lock_guard guard(mutex_);
      tasks.swap(tasks_);
    }
    running_ = true;
    for (auto& task : tasks)
      task();
    running_ = false;
    return tasks.size();
  }

private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
  bool running_ = false;
};

} // namespace tamberlyn::testing
