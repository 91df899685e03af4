/*
 * Gives the settings pages their component, restart and login-window controls by passing each call
 * to the shared host controller. The observables handed out for these are the controller's own, so
 * a page watches the very value the controller changes. The update row is the one piece of state
 * held here: it starts from the app version alone and, once an updater is set, follows the rows
 * its model publishes.
 */
#include "host/app/shell/controller_settings_actions_host.h"

#include "host/core/host_controller.h"
#include "host/core/host_trust_mode.h"

namespace tamberlyn {

ControllerSettingsActionsHost::ControllerSettingsActionsHost(
    std::shared_ptr<HostController> controller)
    : controller_(std::move(controller)) {
  // Until an updater is given: the version alone, its build unknown.
  updateStatus_.set(
      updateStatusRow(UpdaterState{}, controller_->identity().appVersion, "?", false));
}

ControllerSettingsActionsHost::~ControllerSettingsActionsHost() = default;

// The returned reference points into the controller, which the shared pointer held here keeps
// alive as long as this object exists.
Observable<bool>& ControllerSettingsActionsHost::microphoneOutdated() {
  return controller_->microphoneOutdated;
}

bool ControllerSettingsActionsHost::canInstallSystemExtensions() const {
  return controller_->canInstallSystemExtensions();
}

void ControllerSettingsActionsHost::removeVirtualMicrophone() {
  controller_->removeVirtualMicrophone();
}

Observable<bool>& ControllerSettingsActionsHost::allowRestart() {
  return controller_->allowRestart;
}

void ControllerSettingsActionsHost::setAllowRestart(bool allow) {
  controller_->setAllowRestart(allow);
}

Observable<std::optional<std::string>>& ControllerSettingsActionsHost::restartProblem() {
  return controller_->restartProblem;
}

bool ControllerSettingsActionsHost::fileVaultOn() const {
  return controller_->fileVaultOn();
}

// Any trust mode other than keychain reads as false.
bool ControllerSettingsActionsHost::keychainMode() const {
  return controller_->trustMode() == HostTrustMode::keychain;
}

Observable<std::optional<std::string>>& ControllerSettingsActionsHost::loginAccessMessage() {
  return controller_->loginAccessMessage;
}

Observable<bool>& ControllerSettingsActionsHost::loginAccessBusy() {
  return controller_->loginAccessBusy;
}

Observable<bool>& ControllerSettingsActionsHost::loginAccessCopyDiffers() {
  return controller_->loginAccessCopyDiffers;
}

std::optional<std::string> ControllerSettingsActionsHost::loginAccessCompatibilityNote() const {
  return controller_->loginAccessCompatibilityNote();
}

void ControllerSettingsActionsHost::installLoginWindowAccess() {
  controller_->installLoginWindowAccess();
}

// The controller marks itself busy before it hands the removal to its background queue.
void ControllerSettingsActionsHost::removeLoginWindowAccess() {
  controller_->removeLoginWindowAccess();
}

void ControllerSettingsActionsHost::setUpdater(std::shared_ptr<SelfUpdater> updater,
                                               std::shared_ptr<Executor> main) {
  // The subscription goes before the model it observes, so no row from the former updater can
  // overwrite the new one's.
  updaterSubscription_.reset();
  updater_.reset();
  if (!updater)
    return;
  updater_ = std::make_unique<UpdaterModel>(std::move(updater), std::move(main));
  // Copies the present row at once, so the page doesn't depend on the next change to show this
  // updater's state.
  updateStatus_.set(updater_->row());
  // The callback holds a bare `this`. The subscription is the last member declared and so the
  // first destroyed, before the row it writes to.
  updaterSubscription_ =
      updater_->observe([this](const UpdateStatusRow& row) { updateStatus_.set(row); });
}

void ControllerSettingsActionsHost::checkForUpdates() {
  // Without an updater the request does nothing.
  if (updater_)
    updater_->checkForUpdates();
}

void ControllerSettingsActionsHost::restartToUpdate() {
  if (updater_)
    updater_->restartToUpdate();
}

} // namespace tamberlyn
