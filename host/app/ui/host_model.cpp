/*
 * Shows the host facade's values to QML and passes the views' operations back to it. Getters read
 * the facade on each call, so the change signals carry no value. The facade is held by reference
 * and has to outlive the model, while the settings store and the quit function may be empty. The
 * splash flag belongs to the process, not to one model.
 */
#include "host/app/ui/host_model.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>

namespace tamberlyn {

namespace {
// Played once per process, also when the window is closed and opened again.
bool splashShown = false;

QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}
} // namespace

HostModel::HostModel(HostFacade& host, std::shared_ptr<SettingsStore> settings,
                     std::function<void()> quit, QObject* parent)
    : QObject(parent), host_(host), settings_(std::move(settings)), quit_(std::move(quit)) {
  republish(host_.listenerStatus(), &HostModel::listenerStatusChanged);
  republish(host_.connectedDevice(), &HostModel::connectedDeviceChanged);
  republish(host_.pairingCode(), &HostModel::pairingCodeChanged);
  republish(host_.pairedDeviceCount(), &HostModel::pairedDeviceCountChanged);
}

HostModel::~HostModel() = default;

template <typename T> void HostModel::republish(Observable<T>& value, void (HostModel::*signal)()) {
  // Observers run where the value is set; the views hear of it on the main thread.
  subscriptions_.push_back(value.observe([self = QPointer<HostModel>(this), signal](const T&) {
    if (self)
      QMetaObject::invokeMethod(self.data(), [self, signal] {
        if (self)
          Q_EMIT(self.data()->*signal)();
      });
  }));
}

QString HostModel::hostName() const {
  return QString::fromStdString(host_.hostName());
}
QString HostModel::listenerStatus() const {
  return QString::fromStdString(host_.listenerStatus().get());
}
QString HostModel::connectedDevice() const {
  return text(host_.connectedDevice().get());
}
QString HostModel::pairingCode() const {
  return text(host_.pairingCode().get());
}
int HostModel::pairedDeviceCount() const {
  return static_cast<int>(host_.pairedDeviceCount().get());
}

bool HostModel::hasSeenOnboarding() const {
  return settings_ && settings_->boolean(onboardingKey).value_or(false);
}

void HostModel::setHasSeenOnboarding(bool seen) {
  // A missing key reads as false, so setting false on a fresh store writes nothing.
  if (!settings_ || hasSeenOnboarding() == seen)
    return;
  settings_->setBoolean(onboardingKey, seen);
  Q_EMIT hasSeenOnboardingChanged();
}

bool HostModel::showsSplash() const {
  return !splashShown && !(settings_ && settings_->boolean(noSplashKey).value_or(false));
}

void HostModel::splashFinished() {
  if (splashShown)
    return;
  // Set before the signal, because bindings read showsSplash() again as it is emitted.
  splashShown = true;
  Q_EMIT showsSplashChanged();
}

void HostModel::resetSplashForTesting() {
  // Emits nothing, so a binding that already exists keeps its old value.
  splashShown = false;
}

void HostModel::startPairing() {
  host_.startPairing();
}
void HostModel::refreshPermissions() {
  host_.refreshPermissions();
}
void HostModel::refreshComponentStatus() {
  host_.refreshComponentStatus();
}
void HostModel::windowShown(bool shown) {
  // Held at zero, so a surplus false is not carried over: from 0, false gives 0 and the next true
  // gives 1, not 0.
  windowsShown_ = std::max(0, windowsShown_ + (shown ? 1 : -1));
  host_.setWindowsShown(windowsShown_);
}

void HostModel::quit() {
  if (quit_)
    quit_();
}

} // namespace tamberlyn
