/*
 * Connects the settings pages to the shared host controller for the awake, clipboard, display and
 * login-access settings. Reads return the controller's own observables and setters call the
 * controller, so no setting is cached here that could drift from it. Two answers are worked out on
 * request instead: virtual display support and the build channel.
 */
#include "host/app/shell/controller_settings_host.h"

#include "host/core/bundle_info.h"
#include "host/core/host_controller.h"
#include "host/core/roles.h"

namespace tamberlyn {

ControllerSettingsHost::ControllerSettingsHost(std::shared_ptr<HostController> controller)
    : controller_(std::move(controller)) {}

Observable<bool>& ControllerSettingsHost::keepMacAwake() {
  return controller_->keepMacAwake;
}
void ControllerSettingsHost::setKeepMacAwake(bool keep) {
  controller_->setKeepMacAwake(keep);
}
Observable<bool>& ControllerSettingsHost::shareClipboard() {
  return controller_->shareClipboard;
}
void ControllerSettingsHost::setShareClipboard(bool share) {
  controller_->setShareClipboard(share);
}
Observable<SessionDisplayMode>& ControllerSettingsHost::displayMode() {
  return controller_->displayMode;
}
void ControllerSettingsHost::setDisplayMode(SessionDisplayMode mode) {
  controller_->setDisplayMode(mode);
}
Observable<std::string>& ControllerSettingsHost::monitor() {
  return controller_->monitor;
}
void ControllerSettingsHost::setMonitor(std::string monitorID) {
  controller_->setMonitor(std::move(monitorID));
}
Observable<std::vector<DisplayManager::Monitor>>& ControllerSettingsHost::monitors() {
  return controller_->monitors;
}
// The display manager may be absent, so it is tested before it is asked; without one the answer is
// false.
bool ControllerSettingsHost::virtualDisplaySupported() const {
  const auto& displays = controller_->displayManager();
  return displays && displays->supportsVirtualDisplay();
}
Observable<std::optional<std::string>>& ControllerSettingsHost::loginAccessBuild() {
  return controller_->loginAccessBuild;
}
void ControllerSettingsHost::forget(const TrustedDevice& device) {
  controller_->paired().forgetInBackground(device);
}
// Nothing comes back both when the bundle's description can't be read and when it names no
// channel, so a caller can't tell the two apart.
std::optional<std::string> ControllerSettingsHost::buildChannel() const {
  const auto info = readBundleInfo(mainBundlePath());
  return info ? info->buildChannel : std::nullopt;
}

} // namespace tamberlyn
