/*
 * Answers journal requests from rows in memory, posting each reply to the executor the caller
 * passes. The failure given at construction stays for the journal's lifetime and decides the
 * outcome of every request. Snapshots carry the epoch they were taken in, and `clear` starts a new
 * one.
 */
#include "testing/fake_activity_journal.h"

namespace tamberlyn {

void InlineQueue::post(Task task) {
  // Lives until `post` returns, so it covers the whole task. A task that posts again runs the
  // inner one to its end before it continues.
  detail::CurrentExecutorScope scope(this);
  task();
}

FakeActivityJournal::FakeActivityJournal(DiagnosticEntries rows,
                                         std::optional<DiagnosticJournalFailure> failure)
    : rows_(std::move(rows)), failure_(failure) {}

DiagnosticJournalState FakeActivityJournal::state() const {
  return failure_ ? DiagnosticJournalState::unavailable(*failure_)
                  : DiagnosticJournalState::ready();
}

std::optional<DiagnosticEntries>
FakeActivityJournal::rows(const DiagnosticSnapshot& snapshot) const {
  // A snapshot from before a `clear` has the old epoch and gets nothing. One that matches is
  // answered from its own rows, not from `rows_`.
  if (failure_ || snapshot.epoch != epoch_)
    return std::nullopt;
  return snapshot.rows;
}

void FakeActivityJournal::snapshot(std::shared_ptr<Executor> replyOn,
                                   std::function<void(SnapshotResult)> reply) {
  // Built before posting, so a `clear` that comes before a delayed reply does not alter the rows
  // delivered.
  SnapshotResult result =
      failure_ ? SnapshotResult(*failure_) : SnapshotResult(DiagnosticSnapshot{epoch_, rows_});
  replyOn->post([reply = std::move(reply), result = std::move(result)]() mutable {
    reply(std::move(result));
  });
}

void FakeActivityJournal::flush(std::shared_ptr<Executor> replyOn,
                                std::function<void(Outcome)> reply) {
  replyOn->post([reply = std::move(reply), failure = failure_] { reply(failure); });
}

void FakeActivityJournal::retry(std::shared_ptr<Executor> replyOn,
                                std::function<void(Outcome)> reply) {
  // Retrying does not lift the failure; it is reported again.
  replyOn->post([reply = std::move(reply), failure = failure_] { reply(failure); });
}

void FakeActivityJournal::clear(std::shared_ptr<Executor> replyOn,
                                std::function<void(Outcome)> reply) {
  if (!failure_) {
    // Rows and epoch change together, and only without a failure; a failed clear keeps earlier
    // snapshots valid.
    rows_.clear();
    epoch_ = Uuid::random();
  }
  replyOn->post([reply = std::move(reply), failure = failure_] { reply(failure); });
}

DiagnosticEntries FakeActivityJournal::sampleRows(double now) {
  using Event = DiagnosticEvent;
  // Oldest first, as offsets in seconds: with `now` at 100000 the first row is at 89138 and the
  // last at 99760.
  return {
      {now - 3 * 3600 - 62,
       Event::permission(Event::Permission::screen, Event::PermissionState::allowed)},
      {now - 3 * 3600 - 61,
       Event::permission(Event::Permission::control, Event::PermissionState::denied)},
      {now - 2 * 3600, Event::pairing(Event::PairingState::opened)},
      {now - 2 * 3600 + 41, Event::pairing(Event::PairingState::saved)},
      {now - 1800, Event::connection(Event::ConnectionState::ready)},
      {now - 240, Event::failure(Event::Component::camera, Event::Stage::streaming,
                                 Event::Failure::deviceUnavailable)},
  };
}

} // namespace tamberlyn
