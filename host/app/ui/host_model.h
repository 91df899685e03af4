#pragma once
// The host as the QML views see it: each published value of the facade as a property with a
// change signal, the operations as invokable methods, and the app-wide flags the main view keeps
// (the onboarding seen, the splash played once per process).
#include "host/app/shell/host_facade.h"
#include "platform/settings_store.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <vector>

namespace tamberlyn {

class HostModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString hostName READ hostName CONSTANT)
  Q_PROPERTY(QString listenerStatus READ listenerStatus NOTIFY listenerStatusChanged)
  Q_PROPERTY(QString connectedDevice READ connectedDevice NOTIFY connectedDeviceChanged)
  Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY pairingCodeChanged)
  Q_PROPERTY(int pairedDeviceCount READ pairedDeviceCount NOTIFY pairedDeviceCountChanged)
  Q_PROPERTY(bool hasSeenOnboarding READ hasSeenOnboarding WRITE setHasSeenOnboarding NOTIFY
                 hasSeenOnboardingChanged)
  Q_PROPERTY(bool showsSplash READ showsSplash NOTIFY showsSplashChanged)

public:
  static constexpr std::string_view onboardingKey = "hasSeenHostOnboarding";
  static constexpr std::string_view noSplashKey = "debugNoSplash";

  // `quit` is the app's quit (it ends with the host's goodbyes).
  HostModel(HostFacade& host, std::shared_ptr<SettingsStore> settings, std::function<void()> quit,
            QObject* parent = nullptr);
  ~HostModel() override;

  HostFacade& facade() { return host_; }
  QString hostName() const;
  QString listenerStatus() const;
  QString connectedDevice() const;
  QString pairingCode() const;
  int pairedDeviceCount() const;
  bool hasSeenOnboarding() const;
  void setHasSeenOnboarding(bool seen);
  // Not yet played in this process, and not turned off by "debugNoSplash".
  bool showsSplash() const;

  Q_INVOKABLE void startPairing();
  Q_INVOKABLE void refreshPermissions();
  Q_INVOKABLE void refreshComponentStatus();
  // A window came on screen (true) or left it (false); each call with true is matched by one
  // with false.
  Q_INVOKABLE void windowShown(bool shown);
  Q_INVOKABLE void splashFinished();
  Q_INVOKABLE void quit();

  // The process-wide flag, for tests that play a new process.
  static void resetSplashForTesting();

Q_SIGNALS:
  void listenerStatusChanged();
  void connectedDeviceChanged();
  void pairingCodeChanged();
  void pairedDeviceCountChanged();
  void hasSeenOnboardingChanged();
  void showsSplashChanged();

private:
  template <typename T> void republish(Observable<T>& value, void (HostModel::*signal)());
  HostFacade& host_;
  int windowsShown_ = 0;
  std::shared_ptr<SettingsStore> settings_;
  std::function<void()> quit_;
  std::vector<Subscription> subscriptions_;
};

} // namespace tamberlyn
