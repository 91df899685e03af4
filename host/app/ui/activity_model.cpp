/*
 * Feeds QML from the Activity model that the host holds. A change of an observed value goes to
 * `scheduleChanged`, which queues one `publish` for a burst of them; `publish` copies the rows,
 * the presented preview and its lines, then emits `changed`, and the getters QML reads next work
 * out their answers from the model. A save spans several calls and lives in `document_` between
 * them: `beginSave` fills it, `saveTo` or `cancelSave` empties it. Without a model the getters
 * give fallback values and no operation reaches the journal.
 */
#include "host/app/ui/activity_model.h"

#include "host/activity/activity_event_text.h"
#include "host/activity/activity_panel_view.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThreadPool>

namespace tamberlyn {

namespace {
// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double journalEpoch = 978'307'200.0;

// A string_view need not end in a zero byte, so the length is passed along.
QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The locale's short date, and its time with seconds.
QString dateText(double secondsSince2001) {
  // Shifts the journal's seconds to the 1970 epoch and then to milliseconds: 0 becomes
  // 978307200000, and 1.5 becomes 978307201500. The result is in local time.
  const auto when = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>((secondsSince2001 + journalEpoch) * 1000.0));
  const QLocale locale;
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  // A short format such as "h:mm AP" becomes "h:mm:ss AP"; one that has seconds already stays as
  // it is.
  if (!timeFormat.contains(QLatin1String("ss")))
    timeFormat.replace(QLatin1String("mm"), QLatin1String("mm:ss"));
  return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(when.time(), timeFormat);
}
} // namespace

// --- rows ---

int ActivityRowsModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the root has rows, so a valid parent reports none.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

std::optional<DiagnosticEntry> ActivityRowsModel::entry(int row) const {
  if (row < 0 || row >= static_cast<int>(entries_.size()))
    return std::nullopt;
  // Turns the newest-first row into an index of the oldest-first list: with 3 entries, row 0 reads
  // index 2 and row 2 reads index 0.
  return entries_[entries_.size() - 1 - static_cast<std::size_t>(row)];
}

QVariant ActivityRowsModel::data(const QModelIndex& index, int role) const {
  // `entry` does the range check for all roles; an invalid index has row -1 and so gets an empty
  // value.
  const auto shown = entry(index.row());
  if (!shown)
    return {};
  const ActivityEventText text(shown->event);
  switch (role) {
  case titleRole:
    return qt(text.title);
  case detailRole:
    return text.detail ? qt(*text.detail) : QString();
  case categoryRole:
    return qt(text.category);
  case symbolRole:
    return qt(text.symbol);
  case problemRole:
    return text.problem;
  case dateTextRole:
    return dateText(shown->date);
  case numberRole:
    // The same reversal as in `entry`: with 3 entries the top row is number 2 and the bottom row
    // 0, so an entry keeps its number when newer ones are added above it.
    return static_cast<int>(entries_.size()) - 1 - index.row();
  default:
    return {};
  }
}

QHash<int, QByteArray> ActivityRowsModel::roleNames() const {
  return {{titleRole, "title"},       {detailRole, "detail"},     {categoryRole, "category"},
          {symbolRole, "symbol"},     {problemRole, "problem"},   {dateTextRole, "dateText"},
          {numberRole, "number"}};
}

void ActivityRowsModel::setEntries(const DiagnosticEntries& entries) {
  // `publish` comes here on every change, also when only a flag moved. A reset makes views rebuild
  // their items, so an equal list must not cause one.
  if (entries == entries_)
    return;
  beginResetModel();
  entries_ = entries;
  endResetModel();
}

// --- report lines ---

int ActivityReportLines::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant ActivityReportLines::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || index.row() < 0 ||
      index.row() >= static_cast<int>(lines_.size()))
    return {};
  return lines_[static_cast<std::size_t>(index.row())];
}

QHash<int, QByteArray> ActivityReportLines::roleNames() const { return {{Qt::DisplayRole, "line"}}; }

void ActivityReportLines::setText(const std::string& text) {
  // As with the rows, an unchanged report causes no reset; `text_` is kept only for this
  // comparison.
  if (text == text_)
    return;
  beginResetModel();
  text_ = text;
  lines_.clear();
  // No report means no lines at all, whatever the splitter would return for an empty text.
  if (!text.empty())
    for (const auto& line : activityReportLines(text))
      lines_.push_back(qt(line));
  endResetModel();
}

// --- the model ---

ActivityModel::ActivityModel(QObject* parent) : QObject(parent) {}

ActivityModel::~ActivityModel() = default;

void ActivityModel::setHost(HostModel* host) {
  if (host_ == host)
    return;
  host_ = host;
  // `available` is also announced by `hostChanged`, so `model_` must be in place before the
  // signal. `publish` then runs directly, so the new host's rows do not wait for a queued call.
  attach();
  Q_EMIT hostChanged();
  publish();
}

void ActivityModel::attach() {
  // The old model's subscriptions end before `model_` lets go of it.
  subscriptions_.clear();
  model_ = host_ ? host_->facade().activityModel() : nullptr;
  if (!model_)
    return;
  // One callback serves all the subscriptions, whatever their value type, since it ignores the
  // value. The QPointer turns a call after this object's end into nothing.
  auto notify = [self = QPointer<ActivityModel>(this)](const auto&) {
    if (self)
      self->scheduleChanged();
  };
  auto& reports = model_->reports();
  subscriptions_.push_back(model_->rows.observe(notify));
  subscriptions_.push_back(model_->state.observe(notify));
  subscriptions_.push_back(model_->clearPending.observe(notify));
  subscriptions_.push_back(reports.preview.observe(notify));
  subscriptions_.push_back(reports.presentedPreview.observe(notify));
  subscriptions_.push_back(reports.preparing.observe(notify));
  subscriptions_.push_back(reports.saving.observe(notify));
  subscriptions_.push_back(reports.notice.observe(notify));
}

void ActivityModel::scheduleChanged() {
  // The models publish on the main queue, which is Qt's main thread; QML hears of it once the
  // model's operation has returned, never in its middle.
  if (changePending_)
    return;
  // While set, further changes join the queued call: rows, state and `clearPending` changing in
  // one operation give one `publish`.
  changePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before publishing, so that a change made by a listener of `changed` queues
        // another round instead of being lost.
        changePending_ = false;
        publish();
      },
      Qt::QueuedConnection);
}

void ActivityModel::publish() {
  // Everything stored here is replaced before `changed` goes out, so a getter that QML calls from
  // the signal finds the rows, preview and lines of the same moment.
  rows_.setEntries(model_ ? model_->rows.get() : DiagnosticEntries{});
  shownPreview_ = model_ ? model_->reports().presentedPreview.get() : nullptr;
  lines_.setText(shownPreview_ ? shownPreview_->report().text : std::string());
  Q_EMIT changed();
}

namespace {
ActivityPanelView viewOf(const std::shared_ptr<DiagnosticActivityModel>& model) {
  // Without a model the panel looks as it does while the journal is starting, with no rows.
  if (!model)
    return activityPanelView(DiagnosticJournalState::starting(), false, 0);
  // Built afresh for each property read and from the model itself, not from `rows_`; between a
  // change and its `publish` it can be ahead of the rows shown.
  return activityPanelView(model->state.get(), model->clearPending.get(), model->rows.get().size());
}
} // namespace

QString ActivityModel::header() const { return qt(activityHeader); }
QString ActivityModel::explanation() const { return qt(activityExplanation); }
QString ActivityModel::footer() const { return qt(activityFooter); }
bool ActivityModel::showsActions() const { return viewOf(model_).showsActions; }
QString ActivityModel::recoveryLabel() const { return qt(viewOf(model_).recoveryLabel); }
bool ActivityModel::recoveryEnabled() const { return viewOf(model_).recoveryEnabled; }
bool ActivityModel::clearEnabled() const { return viewOf(model_).clearEnabled; }
bool ActivityModel::reportEnabled() const { return viewOf(model_).reportEnabled; }

QString ActivityModel::body() const {
  switch (viewOf(model_).body) {
  case ActivityPanelView::Body::progress:
    return QStringLiteral("progress");
  case ActivityPanelView::Body::rows:
    return QStringLiteral("rows");
  case ActivityPanelView::Body::empty:
    return QStringLiteral("empty");
  case ActivityPanelView::Body::note:
    return QStringLiteral("note");
  }
  // Ends the function for a value outside the enumerators above.
  return QStringLiteral("progress");
}

QString ActivityModel::progressText() const { return qt(viewOf(model_).progressText); }
QString ActivityModel::noteText() const { return qt(viewOf(model_).noteText); }
QString ActivityModel::noteTone() const {
  return viewOf(model_).noteAttention ? QStringLiteral("attention") : QStringLiteral("info");
}
QString ActivityModel::caption() const { return qt(viewOf(model_).caption); }

bool ActivityModel::preparing() const { return model_ && model_->reports().preparing.get(); }
QString ActivityModel::entryLabel() const { return qt(activityReportEntryLabel(preparing())); }

QString ActivityModel::entryNotice() const {
  // Only the failed preparation belongs under the entry's button; `noticeText` gives whichever
  // notice is set.
  if (!model_ || model_->reports().notice.get() != ActivityReportModel::Notice::unavailable)
    return {};
  return qt(ActivityReportModel::noticeText(ActivityReportModel::Notice::unavailable));
}

// The sheet follows the stored preview, so it opens and closes at a `publish`, not at the moment
// the model changes.
bool ActivityModel::sheetOpen() const { return shownPreview_ != nullptr; }
bool ActivityModel::previewValid() const { return shownPreview_ && shownPreview_->isValid(); }
bool ActivityModel::saving() const { return model_ && model_->reports().saving.get(); }

QString ActivityModel::noticeText() const {
  const auto notice = model_ ? model_->reports().notice.get() : std::nullopt;
  return notice ? qt(ActivityReportModel::noticeText(*notice)) : QString();
}

QString ActivityModel::summary() const {
  if (!shownPreview_)
    return {};
  const auto& report = shownPreview_->report();
  return qt(activityReportSummary(report.eventCount, report.data.size()));
}

QUrl ActivityModel::defaultFolder() const {
  return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

void ActivityModel::refresh() {
  if (model_)
    model_->refresh();
}

void ActivityModel::revalidate() {
  if (model_)
    model_->revalidate();
  // The sheet's validity is read, not published: tell the views to look again.
  scheduleChanged();
}

void ActivityModel::recover() {
  if (!model_)
    return;
  if (model_->state.get().kind() == DiagnosticJournalState::Kind::unavailable)
    model_->retry();
  else
    model_->load();
}

void ActivityModel::clear() {
  if (model_)
    model_->clear();
}

void ActivityModel::previewReport() {
  // Both are needed: `host_` clears itself when the host is destroyed, while `model_` keeps its
  // model alive.
  if (model_ && host_)
    model_->reports().prepare(std::nullopt, std::nullopt,
                              host_->facade().activityReportMetadata());
}

bool ActivityModel::hasEventReport(int row) {
  // Looked up in the published rows, so that the number means the entry the user sees, even if the
  // model has gained others since.
  const auto shown = rows_.entry(row);
  return model_ && host_ && shown &&
         model_->eventReportAction(*shown, host_->facade().activityReportMetadata());
}

void ActivityModel::previewEventReport(int row) {
  const auto shown = rows_.entry(row);
  if (!model_ || !host_ || !shown)
    return;
  // Asked for again rather than remembered from `hasEventReport`; when there is no action any
  // more, the click does nothing.
  if (auto action = model_->eventReportAction(*shown, host_->facade().activityReportMetadata()))
    (*action)();
}

bool ActivityModel::copyReport() {
  return model_ && shownPreview_ && model_->reports().copy(shownPreview_->id());
}

bool ActivityModel::beginSave() {
  if (!model_ || !shownPreview_)
    return false;
  // The document stays in `document_` while the dialog is open. A true result must therefore be
  // followed by `saveTo` or `cancelSave`, which end the operation begun here.
  document_ = model_->reports().beginSave(shownPreview_->id());
  if (!document_)
    return false;
  // A save that can no longer start closes without a dialog and without a notice.
  if (!document_->canWrite()) {
    // The id is read from the document, so the cancel comes before the reset.
    model_->reports().cancelSave(document_->operation->id());
    document_.reset();
    return false;
  }
  return true;
}

void ActivityModel::saveTo(const QUrl& file) {
  if (!model_ || !document_)
    return;
  // Taken out at once, so that a second `saveTo` or a late `cancelSave` finds nothing and the
  // operation is not ended twice.
  const auto document = *std::exchange(document_, std::nullopt);
  const std::filesystem::path path = file.toLocalFile().toStdString();
  // Shared ownership keeps the reports alive until the write is over, even if this object or its
  // host goes meanwhile.
  const auto reports = model_->sharedReports();
  // `toLocalFile` gives an empty path for a URL that is not a local file; the operation still has
  // to end, here as a failed save.
  if (path.empty()) {
    reports->finishSave(document.operation->id(), false);
    return;
  }
  // Written off the main thread; the outcome comes back to it.
  QThreadPool::globalInstance()->start([document, path, reports,
                                        self = QPointer<ActivityModel>(this)] {
    bool written = false;
    try {
      // A failed write shows as an exception; it must not leave the pool's task, so it becomes
      // `written` = false.
      document.write(path);
      written = true;
    } catch (const std::exception&) {
    }
    QMetaObject::invokeMethod(
        self.data() ? static_cast<QObject*>(self.data()) : QCoreApplication::instance(),
        [reports, id = document.operation->id(), written] { reports->finishSave(id, written); },
        Qt::QueuedConnection);
  });
}

void ActivityModel::cancelSave() {
  if (!model_ || !document_)
    return;
  model_->reports().cancelSave(document_->operation->id());
  document_.reset();
}

void ActivityModel::closeReport() {
  if (model_)
    model_->reports().invalidate();
}

// Unlike `closeReport`, leaves the preview alone while a save is running.
void ActivityModel::dismissReport() {
  if (model_ && !saving())
    model_->reports().invalidate();
}

} // namespace tamberlyn
