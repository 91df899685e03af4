#pragma once
// What the settings pages that reach below the ordinary app read and call: the Meeting Apps
// page's components (beyond what the first run has), the Restart & Login page's restart switch
// and login-window access, and the About page's update row. Main thread only.
//
// The defaults are a host that has nothing installed, cannot manage login-window access, runs no
// updater and does nothing when asked, so a facade made for other pages' tests needs none of it.
#include "host/updater/update_status_row.h"
#include "kit/runtime/observable.h"

#include <optional>
#include <string>

namespace tamberlyn {

class SettingsActionsHost {
public:
  virtual ~SettingsActionsHost() = default;

  // --- Meeting Apps ---
  virtual Observable<bool>& microphoneOutdated() { return microphoneOutdated_; }
  // Whether this app may install and repair the camera.
  virtual bool canInstallSystemExtensions() const { return false; }
  virtual void removeVirtualMicrophone() {}

  // --- Restart & Login ---
  virtual Observable<bool>& allowRestart() { return allowRestart_; }
  // Stores the switch; switched on it also asks, off the main queue, whether a restart can
  // happen unattended (the answer arrives as `restartProblem`).
  virtual void setAllowRestart(bool) {}
  virtual Observable<std::optional<std::string>>& restartProblem() { return restartProblem_; }
  // Read once at start-up.
  virtual bool fileVaultOn() const { return false; }
  // Whether this build may set up, update and remove login-window access; the installed copy's
  // build is the settings host's `loginAccessBuild`.
  virtual bool keychainMode() const { return false; }
  virtual Observable<std::optional<std::string>>& loginAccessMessage() {
    return loginAccessMessage_;
  }
  virtual Observable<bool>& loginAccessBusy() { return loginAccessBusy_; }
  // Whether the installed login-window copy differs from this app (then "Update…" is offered).
  virtual Observable<bool>& loginAccessCopyDiffers() { return loginAccessCopyDiffers_; }
  virtual std::optional<std::string> loginAccessCompatibilityNote() const { return std::nullopt; }
  // "Set up…" and "Update…".
  virtual void installLoginWindowAccess() {}
  // "Turn off…": `loginAccessBusy` is true when this returns, before the removal runs.
  virtual void removeLoginWindowAccess() {}

  // --- About: the updater's row ---
  virtual Observable<UpdateStatusRow>& updateStatus() { return updateStatus_; }
  // "Check for updates": starts a check without waiting for it.
  virtual void checkForUpdates() {}
  // "Restart to update to …".
  virtual void restartToUpdate() {}

private:
  Observable<bool> microphoneOutdated_{false};
  Observable<bool> allowRestart_{false};
  Observable<std::optional<std::string>> restartProblem_;
  Observable<std::optional<std::string>> loginAccessMessage_;
  Observable<bool> loginAccessBusy_{false};
  Observable<bool> loginAccessCopyDiffers_{false};
  Observable<UpdateStatusRow> updateStatus_;
};

} // namespace tamberlyn
