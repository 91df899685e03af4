#pragma once
// The model behind the Activity panel, on the app's main queue: it takes snapshots of the
// journal, publishes their rows and the journal's state, clears the journal when the user asks,
// recovers from failures and keeps what it shows consistent while other writers and clears go
// on. Every journal answer comes back as a continuation on the main queue that first checks the
// model's generation (`request`, and for a clear `ownClear`): an answer to a read the model has
// since given up changes nothing. Operations never throw; failures become `state`.
#include "host/activity/activity_journal.h"
#include "host/activity/activity_report_model.h"
#include "kit/runtime/observable.h"

#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

class DiagnosticActivityModel : public std::enable_shared_from_this<DiagnosticActivityModel> {
public:
  using CopySink = ActivityReportModel::CopySink;
  using Queues = ActivityReportModel::Queues;
  // Runs on the main queue once an operation ended.
  using Done = std::function<void()>;
  using ReportAction = std::function<void()>;

  static std::shared_ptr<DiagnosticActivityModel>
  create(std::shared_ptr<ActivityJournal> journal, CopySink copySink, Queues queues);

  // The rows of the shown snapshot, oldest first, as the journal returned them.
  Observable<DiagnosticEntries> rows;
  Observable<DiagnosticJournalState> state{DiagnosticJournalState::starting()};
  Observable<bool> clearPending{false};

  ActivityReportModel& reports() { return *reports_; }
  const std::shared_ptr<ActivityReportModel>& sharedReports() const { return reports_; }
  ActivityJournal& journal() { return *journal_; }

  // The panel's update: while a report is open, being made or saved, only a flush and a
  // revalidation; otherwise a load.
  void refresh(Done done = {});
  void load(Done done = {});
  void revalidate();
  void clear(Done done = {});
  void retry(Done done = {});
  // Forgets what is shown (also before the journal stops for good).
  void reset();
  // An action preparing the report of `entry`, while the shown snapshot still holds it.
  std::optional<ReportAction> eventReportAction(const DiagnosticEntry& entry,
                                                const DiagnosticReport::Metadata& metadata);

private:
  DiagnosticActivityModel(std::shared_ptr<ActivityJournal> journal,
                          std::shared_ptr<ActivityReportModel> reports,
                          std::shared_ptr<Executor> main);
  void fail(DiagnosticJournalFailure failure);
  void adoptJournal();
  void loaded(const Uuid& id, ActivityJournal::SnapshotResult result);
  void finishClear(const Uuid& id);

  std::shared_ptr<ActivityJournal> journal_;
  std::shared_ptr<ActivityReportModel> reports_;
  std::shared_ptr<Executor> main_;
  Uuid request_ = Uuid::random();
  std::optional<DiagnosticSnapshot> snapshot_;
  std::optional<Uuid> ownClear_;
};

} // namespace tamberlyn
