#pragma once
// What the Activity models use of the journal: its state, the validity of a snapshot and the
// four asynchronous operations, answered on the queue the caller names. The app hands the models
// its one `DiagnosticJournal` through `activityJournal`; tests script the answers.
#include "kit/journal/diagnostic_journal.h"

#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

class ActivityJournal {
public:
  using SnapshotResult = DiagnosticJournal::SnapshotResult;
  using Outcome = DiagnosticJournal::Outcome;

  virtual ~ActivityJournal() = default;
  // Any thread, without waiting.
  virtual DiagnosticJournalState state() const = 0;
  virtual bool clearPending() const = 0;
  virtual std::optional<DiagnosticEntries> rows(const DiagnosticSnapshot& snapshot) const = 0;

  virtual void snapshot(std::shared_ptr<Executor> replyOn,
                        std::function<void(SnapshotResult)> reply) = 0;
  virtual void flush(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) = 0;
  virtual void retry(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) = 0;
  virtual void clear(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) = 0;
};

// The app's journal as the models see it.
std::shared_ptr<ActivityJournal> activityJournal(std::shared_ptr<DiagnosticJournal> journal);

} // namespace tamberlyn
