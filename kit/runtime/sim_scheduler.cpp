/*
 * Runs queued work on the calling thread in order of virtual due time. Posts and timers from every
 * queue land in one map keyed by due time and sequence number, so work due at the same time runs
 * in the order it was scheduled. runOneDueBy takes the first entry, moves the clock up to it and
 * runs it; runUntilIdle, advance and runNextTimer are built on that step. An entry holds its
 * queue, which keeps the queue alive until the work has run.
 */
#include "kit/runtime/sim_scheduler.h"

#include <stdexcept>

namespace tamberlyn {

class SimScheduler::Queue final : public Executor, public std::enable_shared_from_this<Queue> {
public:
  Queue(SimScheduler& scheduler, std::string label)
      : scheduler_(scheduler), label_(std::move(label)) {}

  void post(Task task) override {
    scheduler_.schedule(scheduler_.now(), Entry{shared_from_this(), std::move(task), nullptr, std::nullopt});
  }
  TimerHandle after(Duration delay, Task task) override {
    return scheduler_.scheduleTimer(shared_from_this(), delay, std::nullopt, std::move(task));
  }
  TimerHandle every(Duration first, Duration period, Duration, Task task) override {
    // With a period of 0 the timer would fall due again at the same instant and advance would
    // never finish.
    if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
    return scheduler_.scheduleTimer(shared_from_this(), first, period, std::move(task));
  }
  bool isCurrent() const override { return detail::currentExecutor() == this; }
  const Clock& clock() const override { return scheduler_.clock(); }
  const std::string& label() const { return label_; }

private:
  SimScheduler& scheduler_;
  std::string label_;
};

SimScheduler::SimScheduler() = default;

SimScheduler::~SimScheduler() {
  // Dropped tasks may own timer handles; destroying them must not touch the map being torn down.
  auto entries = std::move(entries_);
  entries_.clear();
}

std::shared_ptr<Executor> SimScheduler::makeQueue(std::string label) {
  return std::make_shared<Queue>(*this, std::move(label));
}

void SimScheduler::schedule(Duration due, Entry entry) {
  entries_.emplace(Key{due, sequence_++}, std::move(entry));
}

TimerHandle SimScheduler::scheduleTimer(std::shared_ptr<Queue> queue, Duration delay,
                                        std::optional<Duration> period, Task task) {
  auto state = std::make_shared<TimerState>();
  if (delay < Duration::zero()) delay = Duration::zero();
  // Cancelled entries are skipped when they come up; dropping them early is not needed for
  // correctness, and the map key is not known to the handle.
  schedule(now() + delay, Entry{std::move(queue), std::move(task), state, period});
  return TimerHandle(std::move(state));
}

bool SimScheduler::runOneDueBy(Duration limit) {
  while (!entries_.empty()) {
    auto it = entries_.begin();
    if (it->first.first > limit) return false;
    const Duration due = it->first.first;
    // Taken out of the map before it runs, because the task may schedule more work or run the
    // scheduler itself.
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.timer && entry.timer->cancelled.load()) continue;
    if (due > now()) clock_.setMonotonic(due);
    {
      detail::CurrentExecutorScope scope(entry.queue.get());
      entry.task();
    }
    // Checked again because the task may have cancelled its own timer. The next due time counts
    // from the last one: a first delay of 5 ms and a period of 10 ms fire at 5, 15 and 25 ms
    // within advance(30ms).
    if (entry.period && entry.timer && !entry.timer->cancelled.load()) {
      schedule(due + *entry.period, std::move(entry));
    }
    return true;
  }
  return false;
}

std::size_t SimScheduler::runUntilIdle(std::size_t limit) {
  std::size_t ran = 0;
  while (runOneDueBy(now())) {
    if (++ran >= limit) throw std::runtime_error("SimScheduler: work never became idle");
  }
  return ran;
}

std::size_t SimScheduler::advance(Duration by) {
  const Duration target = now() + (by < Duration::zero() ? Duration::zero() : by);
  std::size_t ran = 0;
  while (runOneDueBy(target)) ++ran;
  // In that example the last tick leaves the clock at 25 ms; this covers the rest up to 30.
  clock_.setMonotonic(target);
  return ran;
}

bool SimScheduler::runNextTimer() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.timer && it->second.timer->cancelled.load()) {
      it = entries_.erase(it);
      continue;
    }
    // Copied first, since advance erases the entry `it` points to. A plain post counts as pending
    // too.
    const Duration due = it->first.first;
    advance(due > now() ? due - now() : Duration::zero());
    return true;
  }
  return false;
}

std::size_t SimScheduler::pendingCount() const {
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) {
    if (!entry.timer || !entry.timer->cancelled.load()) ++count;
  }
  return count;
}

} // namespace tamberlyn
