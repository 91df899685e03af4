#pragma once
// Deterministic executors for tests: any number of logical serial queues that all run on the
// calling thread, ordered by a virtual clock. A 600 s timer fires in `advance(600s)` without
// waiting, and the same test always runs its work in the same order.
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "kit/runtime/executor.h"

namespace tamberlyn {

class SimScheduler {
public:
  SimScheduler();
  ~SimScheduler();
  SimScheduler(const SimScheduler&) = delete;
  SimScheduler& operator=(const SimScheduler&) = delete;

  // A new logical serial queue. The scheduler must outlive every queue it made and every handle
  // of their timers; work left on a queue when the scheduler goes is dropped.
  std::shared_ptr<Executor> makeQueue(std::string label);

  // Runs everything due now, including work that work due now posts, without moving time.
  // Returns how many tasks ran. Stops with an exception after `limit` tasks, which catches work
  // that keeps re-posting itself forever.
  std::size_t runUntilIdle(std::size_t limit = 1'000'000);
  // Moves virtual time forward by `by`, running every task that falls due on the way at its own
  // due time, then whatever is due at the end.
  std::size_t advance(Duration by);
  // Advances to the next pending timer and runs what is due then; false when nothing is pending.
  bool runNextTimer();

  const FakeClock& clock() const { return clock_; }
  FakeClock& clock() { return clock_; }
  Duration now() const { return clock_.monotonic(); }
  std::size_t pendingCount() const;

private:
  class Queue;
  struct Entry {
    std::shared_ptr<Queue> queue;
    Task task;
    std::shared_ptr<TimerState> timer;  // absent for plain posts
    std::optional<Duration> period;
  };
  using Key = std::pair<Duration, std::uint64_t>;  // due time, then order of scheduling

  void schedule(Duration due, Entry entry);
  TimerHandle scheduleTimer(std::shared_ptr<Queue> queue, Duration delay, std::optional<Duration> period, Task task);
  bool runOneDueBy(Duration limit);

  FakeClock clock_;
  std::map<Key, Entry> entries_;
  std::uint64_t sequence_ = 0;
};

} // namespace tamberlyn
