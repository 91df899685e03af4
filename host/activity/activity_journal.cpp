/*
 * Adapts a shared DiagnosticJournal to the interface the Activity models use, forwarding each call
 * unchanged and adding no state, locking or thread hop of its own.
 */
#include "host/activity/activity_journal.h"

namespace tamberlyn {

namespace {

class DiagnosticActivityJournal final : public ActivityJournal {
public:
  // Shares ownership, so the journal lives at least as long as this adapter. The methods
  // dereference it unchecked and rely on activityJournal to keep null out.
  explicit DiagnosticActivityJournal(std::shared_ptr<DiagnosticJournal> journal)
      : journal_(std::move(journal)) {}

  DiagnosticJournalState state() const override { return journal_->state(); }
  bool clearPending() const override { return journal_->clearPending(); }
  std::optional<DiagnosticEntries> rows(const DiagnosticSnapshot& snapshot) const override {
    return journal_->rows(snapshot);
  }
  void snapshot(std::shared_ptr<Executor> replyOn,
                std::function<void(SnapshotResult)> reply) override {
    // The queue and the callback are moved on, so the adapter keeps no reference to either once
    // the call returns.
    journal_->snapshot(std::move(replyOn), std::move(reply));
  }
  void flush(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override {
    journal_->flush(std::move(replyOn), std::move(reply));
  }
  void retry(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override {
    journal_->retry(std::move(replyOn), std::move(reply));
  }
  void clear(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override {
    journal_->clear(std::move(replyOn), std::move(reply));
  }

private:
  std::shared_ptr<DiagnosticJournal> journal_;
};

} // namespace

std::shared_ptr<ActivityJournal> activityJournal(std::shared_ptr<DiagnosticJournal> journal) {
  // No journal gives no adapter, so callers must be ready for a null result.
  if (!journal)
    return nullptr;
  return std::make_shared<DiagnosticActivityJournal>(std::move(journal));
}

} // namespace tamberlyn
