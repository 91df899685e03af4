#pragma once
// The Activity panel and its report views as QML sees them: the host's one Activity model
// republished as properties (what to show comes from `activityPanelView`), the rows newest first
// with their texts, the report's lines, and the operations the buttons call. Changes of the
// C++ models reach QML in one coalesced notification on Qt's main thread.
#include "host/activity/diagnostic_activity_model.h"
#include "host/app/ui/host_model.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {

// The shown rows, newest first: `number` is a row's place in the journal's order (0 the oldest).
class ActivityRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ActivityModel")
public:
  enum Role {
    titleRole = Qt::UserRole + 1,
    detailRole,
    categoryRole,
    symbolRole,
    problemRole,
    dateTextRole,
    numberRole
  };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setEntries(const DiagnosticEntries& entries);
  // The journal entry shown at `row` (newest first).
  std::optional<DiagnosticEntry> entry(int row) const;

private:
  DiagnosticEntries entries_; // oldest first, as the journal keeps them
};

// The lines of the report in the sheet, one list item each.
class ActivityReportLines : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ActivityModel")
public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void setText(const std::string& text);

private:
  std::vector<QString> lines_;
  std::string text_;
};

class ActivityModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(bool available READ available NOTIFY hostChanged)
  // The panel.
  Q_PROPERTY(QString header READ header CONSTANT)
  Q_PROPERTY(QString explanation READ explanation CONSTANT)
  Q_PROPERTY(QString footer READ footer CONSTANT)
  Q_PROPERTY(bool showsActions READ showsActions NOTIFY changed)
  Q_PROPERTY(QString recoveryLabel READ recoveryLabel NOTIFY changed)
  Q_PROPERTY(bool recoveryEnabled READ recoveryEnabled NOTIFY changed)
  Q_PROPERTY(bool clearEnabled READ clearEnabled NOTIFY changed)
  Q_PROPERTY(bool reportEnabled READ reportEnabled NOTIFY changed)
  // "progress", "rows", "empty" or "note".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  Q_PROPERTY(QString noteText READ noteText NOTIFY changed)
  Q_PROPERTY(QString noteTone READ noteTone NOTIFY changed)
  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  Q_PROPERTY(ActivityRowsModel* rows READ rows CONSTANT)
  // The report entry and sheet.
  Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
  Q_PROPERTY(QString entryLabel READ entryLabel NOTIFY changed)
  // The preparation's failure, shown under the entry's button.
  Q_PROPERTY(QString entryNotice READ entryNotice NOTIFY changed)
  Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY changed)
  Q_PROPERTY(bool previewValid READ previewValid NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
  Q_PROPERTY(QString summary READ summary NOTIFY changed)
  Q_PROPERTY(ActivityReportLines* lines READ lines CONSTANT)
  Q_PROPERTY(QString defaultFileName READ defaultFileName CONSTANT)
  Q_PROPERTY(QUrl defaultFolder READ defaultFolder CONSTANT)

public:
  explicit ActivityModel(QObject* parent = nullptr);
  ~ActivityModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);
  bool available() const { return model_ != nullptr; }

  QString header() const;
  QString explanation() const;
  QString footer() const;
  bool showsActions() const;
  QString recoveryLabel() const;
  bool recoveryEnabled() const;
  bool clearEnabled() const;
  bool reportEnabled() const;
  QString body() const;
  QString progressText() const;
  QString noteText() const;
  QString noteTone() const;
  QString caption() const;
  ActivityRowsModel* rows() { return &rows_; }
  bool preparing() const;
  QString entryLabel() const;
  QString entryNotice() const;
  bool sheetOpen() const;
  bool previewValid() const;
  bool saving() const;
  QString noticeText() const;
  QString summary() const;
  ActivityReportLines* lines() { return &lines_; }
  QString defaultFileName() const { return QStringLiteral("Tamberlyn Activity"); }
  // The user's documents folder, where the save dialog starts.
  QUrl defaultFolder() const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void revalidate();
  // The recovery button: retry when unavailable (read now), else load.
  Q_INVOKABLE void recover();
  Q_INVOKABLE void clear();
  Q_INVOKABLE void previewReport();
  // Whether the row (newest first) offers "Preview Event Report", and running it.
  Q_INVOKABLE bool hasEventReport(int row);
  Q_INVOKABLE void previewEventReport(int row);
  Q_INVOKABLE bool copyReport();
  // Save: begins one save of the shown preview; true when the dialog may open.
  Q_INVOKABLE bool beginSave();
  // The dialog chose `file`: the report is written there, off the main thread.
  Q_INVOKABLE void saveTo(const QUrl& file);
  Q_INVOKABLE void cancelSave();
  // "Done" in the sheet; `dismissReport` is the sheet closed by Escape.
  Q_INVOKABLE void closeReport();
  Q_INVOKABLE void dismissReport();

Q_SIGNALS:
  void hostChanged();
  void changed();

private:
  void attach();
  void scheduleChanged();
  void publish();

  QPointer<HostModel> host_;
  std::shared_ptr<DiagnosticActivityModel> model_;
  std::vector<Subscription> subscriptions_;
  ActivityRowsModel rows_;
  ActivityReportLines lines_;
  std::shared_ptr<ActivityReportPreview> shownPreview_;
  std::optional<ActivityReportDocument> document_;
  bool changePending_ = false;
};

} // namespace tamberlyn
