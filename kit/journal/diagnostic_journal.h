#pragma once
// The activity journal: a private, encrypted record of the last 24 hours of events. Any thread
// records at once without waiting for disk or keychain work; a quarter of a second after the first
// unmerged record the journal merges what has accumulated into the sealed archive. Readers take a
// snapshot (which also flushes) and ask whether its rows are still valid; the user can clear the
// journal, which replaces its key; after a failure the journal stays unavailable until a retry or
// a clear succeeds; stopping it ends it for good. Expired entries leave whenever the archive is
// read, and a maintenance run every 60 seconds keeps reading it while it holds entries.
//
// All file and keychain work runs on the journal's own serial executor. `record`, `rows`,
// `state` and `clearPending` touch only the ingress's mutex and the clock. Asynchronous
// operations answer on the executor the caller names. The journal logs nothing.
#include "kit/journal/diagnostic_ingress.h"
#include "kit/journal/diagnostic_key_store.h"
#include "kit/journal/diagnostic_recorder.h"
#include "kit/journal/diagnostic_snapshot_file.h"
#include "kit/runtime/executor.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tamberlyn {

struct DiagnosticSnapshot {
  Uuid epoch;
  DiagnosticEntries rows;
  friend bool operator==(const DiagnosticSnapshot&, const DiagnosticSnapshot&) = default;
};

// The current time in seconds since 2001-01-01 00:00:00 UTC.
using DiagnosticWallClock = std::function<double()>;
using DiagnosticMakeFile =
    std::function<std::unique_ptr<DiagnosticSnapshotFile>(const std::filesystem::path&)>;

// How a journal runs; every field has a default.
struct DiagnosticJournalOptions {
  // The journal's own serial queue; by default a thread of its own.
  std::shared_ptr<Executor> executor;
  // By default the system's calendar clock.
  DiagnosticWallClock clock;
  // By default `DiagnosticSnapshotFile(directory)`.
  DiagnosticMakeFile makeFile;
  Duration maintenanceInterval = std::chrono::seconds(60);
};

class DiagnosticJournal final : public DiagnosticRecorder,
                                public std::enable_shared_from_this<DiagnosticJournal> {
public:
  using WallClock = DiagnosticWallClock;
  using MakeFile = DiagnosticMakeFile;
  using Options = DiagnosticJournalOptions;

  static constexpr Duration flushDelay = std::chrono::milliseconds(250);

  using SnapshotResult = std::variant<DiagnosticSnapshot, DiagnosticJournalFailure>;
  // Nothing on success.
  using Outcome = std::optional<DiagnosticJournalFailure>;

  // Touches no file and no keychain.
  static std::shared_ptr<DiagnosticJournal> create(std::filesystem::path directory,
                                                   std::shared_ptr<DiagnosticKeyProviding> keys,
                                                   Options options = {});
  ~DiagnosticJournal() override;
  DiagnosticJournal(const DiagnosticJournal&) = delete;
  DiagnosticJournal& operator=(const DiagnosticJournal&) = delete;

  DiagnosticJournalState state() const { return ingress_.state(); }
  bool clearPending() const { return ingress_.clearPending(); }

  bool record(const DiagnosticEvent& event) override;
  void flush(std::function<void()> completion) override;

  // The snapshot's rows while they are still what the journal holds: nothing once its epoch has
  // passed, the journal is not ready, or any row has expired or lies too far ahead.
  std::optional<DiagnosticEntries> rows(const DiagnosticSnapshot& snapshot) const;

  void snapshot(std::shared_ptr<Executor> replyOn, std::function<void(SnapshotResult)> reply);
  void flush(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply);
  // Starts a new epoch after a failure and loads again; `invalidated` unless unavailable.
  void retry(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply);
  // Replaces the key and empties the journal; `busy` while a clear runs or once stopped.
  void clear(std::shared_ptr<Executor> replyOn, std::function<void(Outcome)> reply);
  // Ends the journal for good and releases its folder's lock; `done` runs once that happened.
  void stop(std::shared_ptr<Executor> replyOn, std::function<void()> done);

  const std::shared_ptr<Executor>& executor() const { return executor_; }

private:
  DiagnosticJournal(std::filesystem::path directory, std::shared_ptr<DiagnosticKeyProviding> keys,
                    Options options);

  // On the executor. Each throws on failure; `mapFailure` names it.
  DiagnosticSnapshot load(const Uuid& epoch);
  DiagnosticEntries merge(const DiagnosticEntries& entries, const Uuid& epoch);
  void scheduleMaintenance(const Uuid& epoch);
  void runMaintenance(const DiagnosticIngress::Ticket& ticket);
  void performClear(const Uuid& epoch);
  DiagnosticJournalKey open();
  void checkEpoch(const Uuid& epoch);
  void delayedFlush(const DiagnosticIngress::Ticket& ticket);
  // `load` with its failure as a value.
  SnapshotResult loadResult(const Uuid& epoch);

  static DiagnosticJournalFailure mapFailure(std::exception_ptr error);
  void onExecutor(std::function<void(DiagnosticJournal&)> work);

  DiagnosticIngress ingress_;
  WallClock clock_;
  Duration maintenanceInterval_;
  std::filesystem::path directory_;
  std::shared_ptr<DiagnosticKeyProviding> keys_;
  MakeFile makeFile_;
  std::shared_ptr<Executor> executor_;
  // Confined to the executor.
  std::unique_ptr<DiagnosticSnapshotFile> file_;
  bool stopped_ = false;
};

// Seconds since 2001-01-01 00:00:00 UTC by the system's calendar clock.
double diagnosticWallClockNow();

} // namespace tamberlyn
