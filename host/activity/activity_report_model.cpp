/*
 * Turns a journal snapshot into a report that can be previewed, copied and saved, and withdraws it
 * once the journal no longer accepts that snapshot. Preparation goes from the model's queue to the
 * worker for rendering and back again, where the preview is published. Every invalidation renews
 * revision_, so an answer that carries an older one is dropped. A save runs from beginSave through
 * the document's write to finishSave or cancelSave with the operation's id; until one of those is
 * called, no other save or preparation starts.
 */
#include "host/activity/activity_report_model.h"

#include "kit/stores/file_document.h"

#include <algorithm>

namespace tamberlyn {

ActivityReportPreview::ActivityReportPreview(DiagnosticReport report, DiagnosticSnapshot snapshot,
                                             std::shared_ptr<ActivityJournal> journal)
    : report_(std::move(report)), snapshot_(std::move(snapshot)), journal_(std::move(journal)) {}

// The caller must already hold lock_. The mutex is not recursive, so code inside that lock has to
// use this and not isValid. The journal is asked each time, since it can stop accepting the
// snapshot without telling the preview.
bool ActivityReportPreview::validLocked() const {
  return active_ && journal_->rows(snapshot_).has_value();
}

bool ActivityReportPreview::isValid() const {
  std::lock_guard guard(lock_);
  return validLocked();
}

void ActivityReportPreview::deactivate() {
  std::lock_guard guard(lock_);
  active_ = false;
}

bool ActivitySaveOperation::isActive() const {
  std::lock_guard guard(lock_);
  return active_;
}

void ActivitySaveOperation::deactivate() {
  std::lock_guard guard(lock_);
  active_ = false;
}

const char* ActivityExportError::what() const noexcept {
  return failure_ == ActivityExportFailure::invalidated ? "the report is no longer valid"
                                                         : "the report cannot be read";
}

// The answer can be outdated as soon as the locks are released, so contents checks the same
// conditions again before it hands out bytes.
bool ActivityReportDocument::canWrite() const {
  if (!preview || !operation)
    return false;
  std::lock_guard previewGuard(preview->lock_);
  if (!preview->validLocked())
    return false;
  std::lock_guard operationGuard(operation->lock_);
  return operation->active_;
}

Bytes ActivityReportDocument::contents() const {
  if (!preview || !operation)
    throw ActivityExportError(ActivityExportFailure::invalidated);
  std::lock_guard previewGuard(preview->lock_);
  if (!preview->validLocked())
    throw ActivityExportError(ActivityExportFailure::invalidated);
  std::lock_guard operationGuard(operation->lock_);
  if (!operation->active_)
    throw ActivityExportError(ActivityExportFailure::invalidated);
  // The copy is made before the guards are released, so a later deactivation cannot affect the
  // bytes already returned.
  return preview->report_.data;
}

void ActivityReportDocument::write(const std::filesystem::path& path) const {
  // The bytes are taken under the locks; the disk is written without holding them.
  const Bytes bytes = contents();
  FileDocument(path).replace(bytes);
}

ActivityReportDocument ActivityReportDocument::open(const std::filesystem::path&) {
  throw ActivityExportError(ActivityExportFailure::unavailable);
}

std::string_view ActivityReportModel::noticeText(Notice notice) {
  switch (notice) {
  case Notice::copied:
    return "Copied on this device";
  case Notice::saved:
    return "Report saved";
  case Notice::copyFailed:
    return "Couldn't copy. Try again.";
  case Notice::saveFailed:
    return "Couldn't save. Choose a location and try again.";
  case Notice::unavailable:
    return "Couldn't prepare the report. Refresh Activity and try again.";
  }
  return "";
}

std::shared_ptr<ActivityReportModel>
ActivityReportModel::create(std::shared_ptr<ActivityJournal> journal, CopySink copySink,
                            Queues queues) {
  // Preparation calls the clock without testing it, so an empty one is replaced here.
  if (!queues.clock)
    queues.clock = diagnosticWallClockNow;
  // The constructor is private, which rules out make_shared. The model has to be owned by a
  // shared_ptr because its continuations are built on weak_from_this.
  return std::shared_ptr<ActivityReportModel>(
      new ActivityReportModel(std::move(journal), std::move(copySink), std::move(queues)));
}

ActivityReportModel::ActivityReportModel(std::shared_ptr<ActivityJournal> journal,
                                         CopySink copySink, Queues queues)
    : journal_(std::move(journal)), copySink_(std::move(copySink)), queues_(std::move(queues)) {}

// Drops the preview and makes any preparation under way stale. During a save, saveOperation_ and
// saving stay set although the operation is now inactive, so finishSave or cancelSave is still
// needed to end it.
void ActivityReportModel::invalidate() {
  revision_ = Uuid::random();
  if (saveOperation_)
    saveOperation_->deactivate();
  if (auto shown = preview.get())
    shown->deactivate();
  preview.set(nullptr);
  // While a save runs the sheet stays and tells that the report is gone.
  if (!saveOperation_)
    presentedPreview.set(nullptr);
  preparing.set(false);
  notice.set(std::nullopt);
}

void ActivityReportModel::revalidatePreview() {
  if (auto shown = preview.get(); shown && !shown->isValid())
    invalidate();
}

// Replaces the current preview with a new one in three steps: take or accept a snapshot, render it
// on the worker, then publish it through rendered. The revision is compared again after each wait.
void ActivityReportModel::prepare(std::optional<DiagnosticSnapshot> snapshot,
                                  std::optional<DiagnosticEntry> entry,
                                  DiagnosticReport::Metadata metadata, Done done) {
  if (!done)
    done = [] {};
  // A running save keeps its preview: the request ends here before anything is invalidated.
  if (saving.get()) {
    done();
    return;
  }
  invalidate();
  // Read after invalidate, which has just renewed the revision; a copy taken earlier would make
  // this preparation stale from the start.
  const Uuid id = revision_;
  preparing.set(true);

  // Serves both a snapshot given by the caller and one fetched below. It moves its captures into
  // the worker's task, so it is meant to run once.
  auto render = [weak = weak_from_this(), id, entry = std::move(entry),
                 metadata = std::move(metadata), done](DiagnosticSnapshot taken) mutable {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->revision_ != id) {
      done();
      return;
    }
    auto rows = self->journal_->rows(taken);
    if (rows && entry) {
      const bool listed = std::find(rows->begin(), rows->end(), *entry) != rows->end();
      // With rows A, B and C and the entry B, the report holds B alone. An entry that is no longer
      // listed empties the optional, so the preparation fails instead of reporting an event the
      // journal has dropped.
      rows = listed ? std::optional(DiagnosticEntries{*entry}) : std::nullopt;
    }
    if (!rows) {
      self->failPreparation(id);
      done();
      return;
    }
    // Read on the model's queue and passed along as a plain number, so the worker never touches
    // the model.
    const double now = self->queues_.clock();
    self->queues_.worker->post([weak, id, rows = std::move(*rows), metadata = std::move(metadata),
                                now, taken = std::move(taken), done = std::move(done),
                                main = self->queues_.main]() mutable {
      // Stays empty when rendering throws; the failure then travels back as a missing report and
      // is handled on the main queue.
      std::optional<DiagnosticReport> report;
      try {
        report = DiagnosticReport::render(rows, metadata, now);
      } catch (const DiagnosticReportException&) {
      }
      main->post([weak, id, taken = std::move(taken), report = std::move(report),
                  done = std::move(done)]() mutable {
        if (auto model = weak.lock())
          model->rendered(id, taken, std::move(report), std::move(done));
      });
    });
  };

  if (snapshot) {
    render(std::move(*snapshot));
    return;
  }
  journal_->snapshot(queues_.main, [weak = weak_from_this(), id, render = std::move(render),
                                    done](ActivityJournal::SnapshotResult result) mutable {
    auto self = weak.lock();
    if (!self)
      return;
    if (auto* taken = std::get_if<DiagnosticSnapshot>(&result)) {
      render(std::move(*taken));
      return;
    }
    self->failPreparation(id);
    done();
  });
}

void ActivityReportModel::rendered(const Uuid& id, const DiagnosticSnapshot& snapshot,
                                   std::optional<DiagnosticReport> report, Done done) {
  if (revision_ != id) {
    done();
    return;
  }
  // The journal is asked a second time because the snapshot may have been given up while the
  // worker was rendering.
  if (!report || !journal_->rows(snapshot)) {
    failPreparation(id);
    done();
    return;
  }
  auto made = std::make_shared<ActivityReportPreview>(std::move(*report), snapshot, journal_);
  preview.set(made);
  presentedPreview.set(made);
  preparing.set(false);
  done();
}

// A stale preparation must not switch off the preparing flag or set a notice that belongs to a
// newer one.
void ActivityReportModel::failPreparation(const Uuid& id) {
  if (revision_ != id)
    return;
  preparing.set(false);
  notice.set(Notice::unavailable);
}

// Returns true only if the sink took the bytes. An id other than the current preview's changes
// nothing, so a late request from an older sheet cannot copy the new report.
bool ActivityReportModel::copy(const Uuid& previewID) {
  const auto shown = preview.get();
  if (!shown || shown->id() != previewID)
    return false;
  bool valid = false;
  bool copied = false;
  {
    // The lock is held across the sink call so that the preview cannot be deactivated between the
    // check and the copy. The sink therefore must not call isValid or deactivate on this preview.
    std::lock_guard guard(shown->lock_);
    valid = shown->validLocked();
    if (valid)
      copied = copySink_ && copySink_(shown->report().data);
  }
  // Done after the lock is released, because invalidate deactivates the preview and that takes the
  // same mutex.
  if (!valid) {
    invalidate();
    return false;
  }
  notice.set(copied ? Notice::copied : Notice::copyFailed);
  return copied;
}

std::optional<ActivityReportDocument> ActivityReportModel::beginSave(const Uuid& previewID) {
  const auto shown = preview.get();
  if (saving.get() || !shown || shown->id() != previewID)
    return std::nullopt;
  // A dead preview is left to the next revalidation.
  if (!shown->isValid())
    return std::nullopt;
  saveOperation_ = std::make_shared<ActivitySaveOperation>();
  saving.set(true);
  notice.set(std::nullopt);
  return ActivityReportDocument{shown, saveOperation_};
}

// Ends the save only if the id is that of the current operation, so a repeated or late answer does
// nothing.
void ActivityReportModel::finishSave(const Uuid& operationID, bool succeeded) {
  if (!saveOperation_ || saveOperation_->id() != operationID)
    return;
  saveOperation_->deactivate();
  // Released before the possible invalidate below, which clears the presented preview only when no
  // save operation is left.
  saveOperation_.reset();
  saving.set(false);
  if (auto shown = preview.get(); shown && shown->isValid()) {
    notice.set(succeeded ? Notice::saved : Notice::saveFailed);
    return;
  }
  invalidate();
}

void ActivityReportModel::cancelSave(const Uuid& operationID) {
  if (!saveOperation_ || saveOperation_->id() != operationID)
    return;
  saveOperation_->deactivate();
  saveOperation_.reset();
  saving.set(false);
  notice.set(std::nullopt);
  // The preview was dropped during the save and the sheet was kept open for it; with the save
  // over, the sheet has nothing left to show.
  if (!preview.get())
    presentedPreview.set(nullptr);
}

ActivityReportModel::CopySink activityCopySink(std::shared_ptr<Pasteboard> pasteboard) {
  return [pasteboard = std::move(pasteboard)](ByteView bytes) {
    return pasteboard && writeActivityReport(bytes, *pasteboard);
  };
}

} // namespace tamberlyn
