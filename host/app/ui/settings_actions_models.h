#pragma once
// The Meeting Apps and Restart & Login pages and the About page's update row as QML sees them:
// the host's published state, the texts and choices their rules make of it, and the operations
// their controls call. Each follows the host's changes on the main thread; the rules live in the
// shell (meeting_apps_rules, restart_login_rules, the updater's status row) and are tested there.
#include "host/app/shell/meeting_apps_rules.h"
#include "host/app/shell/settings_actions_host.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <vector>

namespace tamberlyn {

class HostFacade;
class HostModel;

// What the three share: the host they follow and one change signal for everything they show.
class SettingsActionsModel : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(tamberlyn::HostModel* host READ host WRITE setHost NOTIFY hostChanged)

public:
  explicit SettingsActionsModel(QObject* parent = nullptr);
  ~SettingsActionsModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);

Q_SIGNALS:
  void hostChanged();
  void changed();

protected:
  HostFacade* facade() const;
  SettingsActionsHost* actions() const;
  // Emits `changed` on this object's thread whenever `value` changes.
  template <typename T> void follow(Observable<T>& value);
  // Subscribes to what the model shows.
  virtual void followHost(HostFacade&) {}

private:
  QPointer<HostModel> host_;
  std::vector<Subscription> subscriptions_;
};

// The Meeting Apps page: the two component rows and the notes under them.
class MeetingAppsModel : public SettingsActionsModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool cameraInstalled READ cameraInstalled NOTIFY changed)
  Q_PROPERTY(bool microphoneInstalled READ microphoneInstalled NOTIFY changed)
  Q_PROPERTY(bool microphoneOutdated READ microphoneOutdated NOTIFY changed)
  Q_PROPERTY(bool canInstallSystemExtensions READ canInstallSystemExtensions NOTIFY changed)
  Q_PROPERTY(QString microphoneRepairLabel READ microphoneRepairLabel NOTIFY changed)
  // Whether the camera cannot reach meeting apps for a reason the host found.
  Q_PROPERTY(bool cameraHasProblem READ cameraHasProblem NOTIFY changed)
  // Each {tone: "info"|"attention"|"good"|"bad", text, row: "camera"|"microphone"}: every note,
  // and those under each row.
  Q_PROPERTY(QVariantList notes READ notes NOTIFY changed)
  Q_PROPERTY(QVariantList cameraNotes READ cameraNotes NOTIFY changed)
  Q_PROPERTY(QVariantList microphoneNotes READ microphoneNotes NOTIFY changed)

public:
  using SettingsActionsModel::SettingsActionsModel;

  bool cameraInstalled() const;
  bool microphoneInstalled() const;
  bool microphoneOutdated() const;
  bool canInstallSystemExtensions() const;
  bool cameraHasProblem() const;
  QString microphoneRepairLabel() const;
  QVariantList notes() const { return notesUnder(std::nullopt); }
  QVariantList cameraNotes() const { return notesUnder(MeetingAppsRow::camera); }
  QVariantList microphoneNotes() const { return notesUnder(MeetingAppsRow::microphone); }

  // A row's status line: {kind, label}.
  Q_INVOKABLE static QVariantMap rowStatus(bool installed, bool outdated, bool problem = false);
  Q_INVOKABLE void installCamera();
  Q_INVOKABLE void installMicrophone();
  Q_INVOKABLE void removeMicrophone();

protected:
  void followHost(HostFacade& facade) override;

private:
  QVariantList notesUnder(std::optional<MeetingAppsRow> row) const;
};

// The Restart & Login page: the restart switch and login-window access.
class RestartLoginModel : public SettingsActionsModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool allowRestart READ allowRestart WRITE setAllowRestart NOTIFY changed)
  Q_PROPERTY(QString restartProblem READ restartProblem NOTIFY changed)
  Q_PROPERTY(QString restartDetail READ restartDetail NOTIFY changed)
  Q_PROPERTY(QString loginAccessDetail READ loginAccessDetail NOTIFY changed)
  // Nothing installed: the row's symbol is faded.
  Q_PROPERTY(bool loginAccessDimmed READ loginAccessDimmed NOTIFY changed)
  // "needsCompatibleHost", "setUp", "needsAttention" or "installed".
  Q_PROPERTY(QString trailing READ trailing NOTIFY changed)
  // "none", "good" or "problem"; the text shown and, for a problem, the full text as help.
  Q_PROPERTY(QString messageKind READ messageKind NOTIFY changed)
  Q_PROPERTY(QString messageText READ messageText NOTIFY changed)
  Q_PROPERTY(QString messageHelp READ messageHelp NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool showsButtons READ showsButtons NOTIFY changed)
  Q_PROPERTY(bool showsUpdate READ showsUpdate NOTIFY changed)

public:
  using SettingsActionsModel::SettingsActionsModel;

  bool allowRestart() const;
  void setAllowRestart(bool allow);
  QString restartProblem() const;
  QString restartDetail() const;
  QString loginAccessDetail() const;
  bool loginAccessDimmed() const;
  QString trailing() const;
  QString messageKind() const;
  QString messageText() const;
  QString messageHelp() const;
  bool busy() const;
  bool showsButtons() const;
  bool showsUpdate() const;

  // "Set up…" and "Update…".
  Q_INVOKABLE void setUp();
  // "Turn off…": busy at once, the removal after.
  Q_INVOKABLE void turnOff();

protected:
  void followHost(HostFacade& facade) override;
};

// The About page's update row.
class UpdateStatusModel : public SettingsActionsModel {
  Q_OBJECT
  QML_ELEMENT
  // "text" or "restartButton".
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  // "tertiary" or "secondary" ink.
  Q_PROPERTY(QString tone READ tone NOTIFY changed)
  // The failure's reason, shown when the pointer rests on the text; empty for none.
  Q_PROPERTY(QString help READ help NOTIFY changed)
  Q_PROPERTY(bool showsCheckLink READ showsCheckLink NOTIFY changed)

public:
  using SettingsActionsModel::SettingsActionsModel;

  QString content() const;
  QString text() const;
  QString tone() const;
  QString help() const;
  bool showsCheckLink() const;

  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void restartToUpdate();

protected:
  void followHost(HostFacade& facade) override;

private:
  UpdateStatusRow row() const;
};

} // namespace tamberlyn
