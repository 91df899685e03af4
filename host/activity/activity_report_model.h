#pragma once
// The Activity report as the user previews, copies and saves it. `ActivityReportModel` lives on
// the main queue: it prepares a preview (the report of a whole snapshot or of one event, rendered
// on a worker queue), keeps it only while the journal still accepts the snapshot it came from,
// copies it through a copy sink and runs at most one save at a time. A preview and a save
// operation each carry their own mutex because the document that writes the file may run off the
// main queue; the document takes the preview's lock before the operation's, and the model never
// holds both.
#include "host/activity/activity_journal.h"
#include "kit/journal/diagnostic_report.h"
#include "kit/runtime/observable.h"
#include "platform/pasteboard.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tamberlyn {

class ActivityReportPreview {
public:
  ActivityReportPreview(DiagnosticReport report, DiagnosticSnapshot snapshot,
                        std::shared_ptr<ActivityJournal> journal);
  ActivityReportPreview(const ActivityReportPreview&) = delete;
  ActivityReportPreview& operator=(const ActivityReportPreview&) = delete;

  const Uuid& id() const { return id_; }
  const DiagnosticReport& report() const { return report_; }
  const DiagnosticSnapshot& snapshot() const { return snapshot_; }

  // Not dropped by the model, and its snapshot still accepted by the journal. Takes the lock.
  bool isValid() const;
  // Never valid again. Takes the lock.
  void deactivate();

private:
  friend struct ActivityReportDocument;
  friend class ActivityReportModel;
  bool validLocked() const;

  const Uuid id_ = Uuid::random();
  mutable std::mutex lock_;
  bool active_ = true;
  const DiagnosticReport report_;
  const DiagnosticSnapshot snapshot_;
  const std::shared_ptr<ActivityJournal> journal_;
};

class ActivitySaveOperation {
public:
  const Uuid& id() const { return id_; }
  bool isActive() const;
  void deactivate();

private:
  friend struct ActivityReportDocument;
  const Uuid id_ = Uuid::random();
  mutable std::mutex lock_;
  bool active_ = true;
};

enum class ActivityExportFailure { invalidated, unavailable };

class ActivityExportError : public std::exception {
public:
  explicit ActivityExportError(ActivityExportFailure failure) : failure_(failure) {}
  ActivityExportFailure failure() const { return failure_; }
  const char* what() const noexcept override;

private:
  ActivityExportFailure failure_;
};

// One save of one preview: write-only plain text.
struct ActivityReportDocument {
  static constexpr std::string_view preferredFileName = "Tamberlyn Activity.txt";

  std::shared_ptr<ActivityReportPreview> preview;
  std::shared_ptr<ActivitySaveOperation> operation;

  // The preview is valid and the operation still active.
  bool canWrite() const;
  // The report's bytes, taken under both locks; throws ActivityExportError(invalidated).
  Bytes contents() const;
  // Replaces `path` with the report through a private temporary file renamed over the name, so
  // the result is 0600, never partly written, and a link at `path` is replaced rather than
  // followed. Throws ActivityExportError or FileStoreError.
  void write(const std::filesystem::path& path) const;
  // The document is write-only: opening one always throws ActivityExportError(unavailable).
  [[noreturn]] static ActivityReportDocument open(const std::filesystem::path& path);
};

class ActivityReportModel : public std::enable_shared_from_this<ActivityReportModel> {
public:
  enum class Notice { copied, saved, copyFailed, saveFailed, unavailable };
  static std::string_view noticeText(Notice notice);

  // The bytes of a report to the clipboard; true when the clipboard took them.
  using CopySink = std::function<bool(ByteView)>;
  using Done = std::function<void()>;

  struct Queues {
    // The model's queue: its answers come back here.
    std::shared_ptr<Executor> main;
    // Where reports are rendered.
    std::shared_ptr<Executor> worker;
    // Seconds since 2001 for a report's "generated" line; the system's calendar by default.
    DiagnosticWallClock clock;
  };

  static std::shared_ptr<ActivityReportModel> create(std::shared_ptr<ActivityJournal> journal,
                                                     CopySink copySink, Queues queues);

  Observable<std::shared_ptr<ActivityReportPreview>> preview;
  // What the report sheet shows; outlives `preview` while a save runs.
  Observable<std::shared_ptr<ActivityReportPreview>> presentedPreview;
  Observable<bool> preparing{false};
  Observable<bool> saving{false};
  Observable<std::optional<Notice>> notice;

  void invalidate();
  void revalidatePreview();
  // `snapshot` none: a fresh one is taken. `entry`: a report of that one event. `done` runs on
  // the main queue once the preparation ended, whatever its outcome.
  void prepare(std::optional<DiagnosticSnapshot> snapshot, std::optional<DiagnosticEntry> entry,
               DiagnosticReport::Metadata metadata, Done done = {});
  bool copy(const Uuid& previewID);
  std::optional<ActivityReportDocument> beginSave(const Uuid& previewID);
  void finishSave(const Uuid& operationID, bool succeeded);
  void cancelSave(const Uuid& operationID);

  const std::shared_ptr<Executor>& mainQueue() const { return queues_.main; }

private:
  ActivityReportModel(std::shared_ptr<ActivityJournal> journal, CopySink copySink, Queues queues);
  void rendered(const Uuid& id, const DiagnosticSnapshot& snapshot,
                std::optional<DiagnosticReport> report, Done done);
  void failPreparation(const Uuid& id);

  std::shared_ptr<ActivityJournal> journal_;
  CopySink copySink_;
  Queues queues_;
  Uuid revision_ = Uuid::random();
  std::shared_ptr<ActivitySaveOperation> saveOperation_;
};

// The app's copy sink: the report's bytes as plain text marked local-only on `pasteboard`, so
// clipboard sharing never sends them; none (every copy fails) without a clipboard.
ActivityReportModel::CopySink activityCopySink(std::shared_ptr<Pasteboard> pasteboard);

} // namespace tamberlyn
