#pragma once
// The settings pages as QML sees them: the host's settings as properties with change signals,
// the texts and choices picked by the settings rules, the paired devices with their detail
// lines, and the operations the pages call.
#include "host/app/shell/settings_host.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tamberlyn {

class DashboardHost;
class HostModel;

class SettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  // --- General ---
  Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY generalChanged)
  // While the change is being made; the switch stays pressable meanwhile.
  Q_PROPERTY(bool openAtLoginBusy READ openAtLoginBusy NOTIFY generalChanged)
  Q_PROPERTY(bool keepMacAwake READ keepMacAwake WRITE setKeepMacAwake NOTIFY generalChanged)
  Q_PROPERTY(bool shareClipboard READ shareClipboard WRITE setShareClipboard NOTIFY generalChanged)
  // --- Screen ---
  // "main" or "separate".
  Q_PROPERTY(QString displayMode READ displayMode WRITE setDisplayMode NOTIFY screenChanged)
  // Each {tag, title}, in the pop-up's order.
  Q_PROPERTY(QVariantList displayModes READ displayModes CONSTANT)
  Q_PROPERTY(QString screenDetail READ screenDetail NOTIFY screenChanged)
  Q_PROPERTY(bool monitorShown READ monitorShown NOTIFY screenChanged)
  Q_PROPERTY(QVariantList monitorChoices READ monitorChoices NOTIFY screenChanged)
  Q_PROPERTY(QString monitor READ monitor WRITE setMonitor NOTIFY screenChanged)
  // --- Devices ---
  // Each {id, name, symbol, detail, connected}, in stored order.
  Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(QString trustProblem READ trustProblem NOTIFY devicesChanged)
  // While the list is being read or saved for "Try Again" or a device forgotten.
  Q_PROPERTY(bool trustStoreBusy READ trustStoreBusy NOTIFY devicesChanged)
  Q_PROPERTY(QString devicesFooter READ devicesFooter NOTIFY devicesChanged)
  // --- Permissions: the sidebar's dot ---
  Q_PROPERTY(bool permissionMissing READ permissionMissing NOTIFY permissionsChanged)
  // --- About ---
  // Empty when the bundle names none.
  Q_PROPERTY(QString buildChannel READ buildChannel NOTIFY hostChanged)

public:
  explicit SettingsModel(QObject* parent = nullptr);
  ~SettingsModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);

  bool openAtLogin() const;
  bool openAtLoginBusy() const;
  bool keepMacAwake() const;
  void setKeepMacAwake(bool keep);
  bool shareClipboard() const;
  void setShareClipboard(bool share);
  QString displayMode() const;
  void setDisplayMode(const QString& tag);
  QVariantList displayModes() const;
  QString screenDetail() const;
  bool monitorShown() const;
  QVariantList monitorChoices() const;
  QString monitor() const;
  void setMonitor(const QString& id);
  QVariantList devices() const;
  QString trustProblem() const;
  bool trustStoreBusy() const;
  QString devicesFooter() const;
  bool permissionMissing() const;
  QString buildChannel() const;

  // The appearance picker: stores the raw value under "appearance", then applies it to every
  // window (the window icon follows what is applied).
  Q_INVOKABLE void chooseAppearance(const QString& raw);
  // Asks the host to open at login or not; the switch shows what the host publishes after.
  Q_INVOKABLE void setOpenAtLogin(bool enabled);
  // "Try Again" under a trust problem.
  Q_INVOKABLE void retryTrustStore();
  // The confirmed removal: the session ends first when the device counts as connected, then the
  // host forgets it.
  Q_INVOKABLE void removeDevice(const QString& id);

Q_SIGNALS:
  void hostChanged();
  void generalChanged();
  void screenChanged();
  void devicesChanged();
  void permissionsChanged();

private:
  SettingsHost* settings() const;
  DashboardHost* dash() const;
  void subscribe();
  template <typename T> void republish(Observable<T>& value, void (SettingsModel::*signal)());
  HostModel* host_ = nullptr;
  std::vector<Subscription> subscriptions_;
};

} // namespace tamberlyn
