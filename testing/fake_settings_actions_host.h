#pragma once
// The scripted side of the settings pages that reach below the app: components, the restart
// switch, login-window access and the updater's row. It records every call; a login-window
// set-up or removal stays running until the test finishes it.
#include "host/app/shell/settings_actions_host.h"
#include "host/core/services/components.h"

#include <string_view>
#include <vector>

namespace tamberlyn {

class FakeSettingsActionsHost final : public SettingsActionsHost {
public:
  // The components' state the first run shows too; the scenarios and a removal change it there.
  struct Components {
    Observable<bool>& cameraInstalled;
    Observable<CameraExtensionPending>& cameraPending;
    Observable<bool>& microphoneInstalled;
    Observable<std::optional<std::string>>& deviceMessage;
    Observable<DeviceMessageSource>& deviceMessageSource;
    Observable<std::optional<std::string>>& cameraProblem;
    // The settings host's, which the Devices page reads too.
    Observable<std::optional<std::string>>& loginAccessBuild;
  };
  explicit FakeSettingsActionsHost(Components components) : components_(components) {}

  // The scenarios this host knows (the Meeting Apps, Restart & Login and update-row ones), and
  // applying one; false for a name it does not know.
  static std::vector<std::string_view> scenarios();
  bool applyScenario(std::string_view scenario);

  Observable<bool>& microphoneOutdated() override { return outdated_; }
  bool canInstallSystemExtensions() const override { return mayInstallSystemExtensions; }
  void removeVirtualMicrophone() override;

  Observable<bool>& allowRestart() override { return allowRestart_; }
  void setAllowRestart(bool allow) override;
  Observable<std::optional<std::string>>& restartProblem() override { return restartProblem_; }
  bool fileVaultOn() const override { return fileVault; }
  bool keychainMode() const override { return keychain; }
  Observable<std::optional<std::string>>& loginAccessMessage() override { return message_; }
  Observable<bool>& loginAccessBusy() override { return busy_; }
  Observable<bool>& loginAccessCopyDiffers() override { return differs_; }
  std::optional<std::string> loginAccessCompatibilityNote() const override;
  void installLoginWindowAccess() override;
  void removeLoginWindowAccess() override;
  // Ends the running set-up or removal as the controller would: nothing for success, else the
  // failure's text.
  void finishLoginAccessTask(std::optional<std::string> error);

  Observable<UpdateStatusRow>& updateStatus() override { return row_; }
  void checkForUpdates() override { ++updateChecks; }
  void restartToUpdate() override { ++updateInstalls; }
  // The updater moves to `state`; `enabled` says whether it has a feed.
  void setUpdaterState(const UpdaterState& state, bool enabled);

  // How the scripted system is.
  bool mayInstallSystemExtensions = true;
  bool fileVault = false;
  bool keychain = false;
  // The answer to the restart permission check made when the switch goes on.
  bool restartNeedsAutomation = false;
  // What was asked of it.
  int microphoneRemovals = 0;
  std::vector<bool> allowRestartRequests;
  int loginAccessInstalls = 0;
  int loginAccessRemovals = 0;
  int updateChecks = 0;
  int updateInstalls = 0;

private:
  enum class Task { none, install, remove };
  Components components_;
  Observable<bool> outdated_{false};
  Observable<bool> allowRestart_{false};
  Observable<std::optional<std::string>> restartProblem_;
  Observable<std::optional<std::string>> message_;
  Observable<bool> busy_{false};
  Observable<bool> differs_{false};
  Observable<UpdateStatusRow> row_;
  Task task_ = Task::none;
};

} // namespace tamberlyn
