#pragma once
// A journal for drawing the Activity views without one: it answers every call at once with a
// fixed list of rows or a fixed failure, and clears to an empty list. With `InlineQueue` as the
// models' main and worker queue, every operation has finished when its call returns.
#include "host/activity/activity_journal.h"

namespace tamberlyn {

class InlineQueue final : public Executor {
public:
  void post(Task task) override;
  // The models set no timers.
  TimerHandle after(Duration, Task) override { return {}; }
  TimerHandle every(Duration, Duration, Duration, Task) override { return {}; }
  bool isCurrent() const override { return true; }
  const Clock& clock() const override { return Clock::system(); }
};

class FakeActivityJournal final : public ActivityJournal {
public:
  // Ready with `rows`, or unavailable with `failure`.
  explicit FakeActivityJournal(DiagnosticEntries rows,
                               std::optional<DiagnosticJournalFailure> failure = std::nullopt);

  DiagnosticJournalState state() const override;
  bool clearPending() const override { return false; }
  std::optional<DiagnosticEntries> rows(const DiagnosticSnapshot& snapshot) const override;
  void snapshot(std::shared_ptr<Executor> replyOn,
                std::function<void(SnapshotResult)> reply) override;
  void flush(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override;
  void retry(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override;
  void clear(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override;

  // A day of sample rows ending `now` (seconds since 2001): a pairing and both permissions.
  static DiagnosticEntries sampleRows(double now);

private:
  Uuid epoch_ = Uuid::random();
  DiagnosticEntries rows_;
  std::optional<DiagnosticJournalFailure> failure_;
};

} // namespace tamberlyn
