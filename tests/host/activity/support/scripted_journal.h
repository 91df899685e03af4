#pragma once
// A journal whose answers the test gives: every asynchronous call waits in a list until the test
// answers it, and the state, the clear flag and which snapshots are still accepted are plain
// fields. With the models' main queue held by the test, every await point can be played in any
// order.
#include "host/activity/activity_journal.h"
#include "tests/support/held_queue.h"

#include <deque>
#include <functional>
#include <set>
#include <string>

namespace tamberlyn::testing {

class ScriptedJournal final : public ActivityJournal {
public:
  DiagnosticJournalState journalState = DiagnosticJournalState::ready();
  bool pendingClear = false;
  // Epochs (by text) whose snapshots are accepted; rows(of:) gives none for any other.
  std::set<std::string> acceptedEpochs;
  // Entries that aged out: rows(of:) leaves them out, as the journal does with expired rows.
  DiagnosticEntries expired;

  DiagnosticJournalState state() const override { return journalState; }
  bool clearPending() const override { return pendingClear; }
  std::optional<DiagnosticEntries> rows(const DiagnosticSnapshot& snapshot) const override;

  void snapshot(std::shared_ptr<Executor> replyOn,
                std::function<void(SnapshotResult)> reply) override;
  void flush(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override;
  void retry(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override;
  void clear(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply) override;

  // A snapshot of `rows` under a new accepted epoch.
  DiagnosticSnapshot accept(DiagnosticEntries rows);
  // No earlier snapshot is accepted any more.
  void newEpoch() { acceptedEpochs.clear(); }

  // How many calls of each kind wait for an answer.
  std::size_t waitingSnapshots() const { return snapshots_.size(); }
  std::size_t waitingFlushes() const { return flushes_.size(); }
  std::size_t waitingClears() const { return clears_.size(); }
  std::size_t waitingRetries() const { return retries_.size(); }
  int snapshotCalls = 0, flushCalls = 0, clearCalls = 0, retryCalls = 0;

  // Answers the oldest waiting call of its kind (the answer is posted to the caller's queue).
  void answerSnapshot(SnapshotResult result);
  // Every waiting snapshot call gets the same answer.
  void answerSnapshots(const SnapshotResult& result);
  void answerFlush(Outcome outcome = std::nullopt);
  void answerClear(Outcome outcome = std::nullopt);
  void answerRetry(Outcome outcome = std::nullopt);

private:
  template <typename R> struct Waiting {
    std::shared_ptr<Executor> replyOn;
    std::function<void(R)> reply;
  };
  template <typename R> static void answer(std::deque<Waiting<R>>& list, R value);
  std::deque<Waiting<SnapshotResult>> snapshots_;
  std::deque<Waiting<Outcome>> flushes_, clears_, retries_;
};

// 2026-12-16 12:00:00 UTC in seconds since 2001.
inline constexpr double activityNow = 819'115'200.0;

// `count` entries a minute apart ending at `activityNow`.
DiagnosticEntries activityEntries(std::size_t count);

} // namespace tamberlyn::testing
