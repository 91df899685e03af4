#pragma once
// The settings pages' view of the real host controller's components, restart switch and
// login-window access, and of the self-updater (absent where the host runs none).
#include "host/app/shell/settings_actions_host.h"

#include <memory>
#include <vector>

namespace tamberlyn {

class HostController;
class SelfUpdater;

class ControllerSettingsActionsHost final : public SettingsActionsHost {
public:
  explicit ControllerSettingsActionsHost(std::shared_ptr<HostController> controller);
  ~ControllerSettingsActionsHost() override;

  Observable<bool>& microphoneOutdated() override;
  bool canInstallSystemExtensions() const override;
  void removeVirtualMicrophone() override;

  Observable<bool>& allowRestart() override;
  void setAllowRestart(bool allow) override;
  Observable<std::optional<std::string>>& restartProblem() override;
  bool fileVaultOn() const override;
  bool keychainMode() const override;
  Observable<std::optional<std::string>>& loginAccessMessage() override;
  Observable<bool>& loginAccessBusy() override;
  Observable<bool>& loginAccessCopyDiffers() override;
  std::optional<std::string> loginAccessCompatibilityNote() const override;
  void installLoginWindowAccess() override;
  void removeLoginWindowAccess() override;

  // The row follows `updater` from now on; without one it shows the version alone.
  void setUpdater(std::shared_ptr<SelfUpdater> updater, std::shared_ptr<Executor> main);
  Observable<UpdateStatusRow>& updateStatus() override { return updateStatus_; }
  void checkForUpdates() override;
  void restartToUpdate() override;

private:
  std::shared_ptr<HostController> controller_;
  std::unique_ptr<UpdaterModel> updater_;
  Observable<UpdateStatusRow> updateStatus_;
  Subscription updaterSubscription_;
};

} // namespace tamberlyn
