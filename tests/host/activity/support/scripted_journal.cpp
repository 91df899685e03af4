/*
 * Plays the journal's part without storage or threads. Each asynchronous call is counted and
 * queued with its reply and executor, and an answer method later takes the oldest one and posts
 * the reply. Reads go through rows(), which judges a snapshot by the fields as they are at that
 * moment, so a test can make an older snapshot stale after it was handed out.
 */
#include "tests/host/activity/support/scripted_journal.h"

#include <algorithm>
#include <stdexcept>

namespace tamberlyn::testing {

std::optional<DiagnosticEntries> ScriptedJournal::rows(const DiagnosticSnapshot& snapshot) const {
  // Any one of these refuses the whole snapshot. Aged-out entries are only left out, so a snapshot
  // whose rows have all expired gives an empty list, not nullopt.
  if (journalState != DiagnosticJournalState::ready() || pendingClear ||
      !acceptedEpochs.contains(snapshot.epoch.text()))
    return std::nullopt;
  DiagnosticEntries kept;
  for (const auto& row : snapshot.rows)
    if (std::find(expired.begin(), expired.end(), row) == expired.end())
      kept.push_back(row);
  return kept;
}

void ScriptedJournal::snapshot(std::shared_ptr<Executor> replyOn,
                               std::function<void(SnapshotResult)> reply) {
  ++snapshotCalls;
  snapshots_.push_back({std::move(replyOn), std::move(reply)});
}

void ScriptedJournal::flush(std::shared_ptr<Executor> replyOn,
                            std::function<void(Outcome)> reply) {
  ++flushCalls;
  flushes_.push_back({std::move(replyOn), std::move(reply)});
}

void ScriptedJournal::retry(std::shared_ptr<Executor> replyOn,
                            std::function<void(Outcome)> reply) {
  ++retryCalls;
  retries_.push_back({std::move(replyOn), std::move(reply)});
}

void ScriptedJournal::clear(std::shared_ptr<Executor> replyOn,
                            std::function<void(Outcome)> reply) {
  ++clearCalls;
  clears_.push_back({std::move(replyOn), std::move(reply)});
}

DiagnosticSnapshot ScriptedJournal::accept(DiagnosticEntries rows) {
  // The random epoch keeps two snapshots with equal rows apart, so one can go stale while the
  // other stays accepted.
  DiagnosticSnapshot snapshot{Uuid::random(), std::move(rows)};
  acceptedEpochs.insert(snapshot.epoch.text());
  return snapshot;
}

template <typename R> void ScriptedJournal::answer(std::deque<Waiting<R>>& list, R value) {
  // An answer with no waiting call means the test's steps are out of order, so it fails loudly
  // here.
  if (list.empty())
    throw std::logic_error("no call waits for this answer");
  auto waiting = std::move(list.front());
  list.pop_front();
  // Posted rather than called, so the test can still act, for example reset the model, between the
  // answer and its arrival.
  waiting.replyOn->post([reply = std::move(waiting.reply), value = std::move(value)]() mutable {
    reply(std::move(value));
  });
}

void ScriptedJournal::answerSnapshot(SnapshotResult result) {
  answer(snapshots_, std::move(result));
}
void ScriptedJournal::answerSnapshots(const SnapshotResult& result) {
  // answer() consumes its value, so each call gets its own copy. With nothing waiting this does
  // nothing, unlike answerSnapshot().
  while (!snapshots_.empty())
    answer(snapshots_, SnapshotResult(result));
}

void ScriptedJournal::answerFlush(Outcome outcome) { answer(flushes_, outcome); }
void ScriptedJournal::answerClear(Outcome outcome) { answer(clears_, outcome); }
void ScriptedJournal::answerRetry(Outcome outcome) { answer(retries_, outcome); }

DiagnosticEntries activityEntries(std::size_t count) {
  using Event = DiagnosticEvent;
  const Event events[] = {
      Event::pairing(Event::PairingState::opened),
      Event::pairing(Event::PairingState::saved),
      Event::permission(Event::Permission::screen, Event::PermissionState::allowed),
      Event::permission(Event::Permission::control, Event::PermissionState::denied),
      Event::connection(Event::ConnectionState::ready),
  };
  DiagnosticEntries entries;
  // Oldest first: for a count of 3 the offsets are 120, 60 and 0 seconds before activityNow. The
  // events repeat after the fifth entry.
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({activityNow - 60.0 * static_cast<double>(count - 1 - i),
                       events[i % std::size(events)]});
  return entries;
}

} // namespace tamberlyn::testing
