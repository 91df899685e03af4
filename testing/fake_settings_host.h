#pragma once
// The scripted side of the settings pages: the settings kept in a memory store under the host's
// keys, monitors and login-window access as a test sets them, and a record of what was asked.
#include "host/app/shell/settings_host.h"
#include "platform/settings_store.h"
#include "testing/fake_dashboard_host.h"

#include <memory>
#include <string_view>

namespace tamberlyn {

class FakeSettingsHost final : public SettingsHost {
public:
  // Forgetting removes from `dashboard`'s list when one is given.
  explicit FakeSettingsHost(FakeDashboardHost* dashboard = nullptr);
  // "settings-monitors" (two monitors), "settings-separate" (the separate screen chosen),
  // "settings-no-virtual" (no separate screen possible), "settings-login-access" (login-window
  // access set up), "settings-channel" (a build channel); other names change nothing.
  void applyScenario(std::string_view scenario);

  Observable<bool>& keepMacAwake() override { return keepAwake_; }
  void setKeepMacAwake(bool keep) override;
  Observable<bool>& shareClipboard() override { return shareClipboard_; }
  void setShareClipboard(bool share) override;
  Observable<SessionDisplayMode>& displayMode() override { return displayMode_; }
  void setDisplayMode(SessionDisplayMode mode) override;
  Observable<std::string>& monitor() override { return monitor_; }
  void setMonitor(std::string monitorID) override;
  Observable<std::vector<DisplayManager::Monitor>>& monitors() override { return monitors_; }
  bool virtualDisplaySupported() const override { return virtualSupported; }
  Observable<std::optional<std::string>>& loginAccessBuild() override { return loginAccess_; }
  void forget(const TrustedDevice& device) override;
  std::optional<std::string> buildChannel() const override { return channel; }

  // Where the settings are stored, as the controller stores them.
  const std::shared_ptr<SettingsStore>& store() const { return store_; }

  bool virtualSupported = true;
  bool forgetSaves = true;
  std::optional<std::string> channel;
  // The ids asked to be forgotten, in order.
  std::vector<std::string> forgotten;

private:
  FakeDashboardHost* dashboard_;
  std::shared_ptr<SettingsStore> store_;
  Observable<bool> keepAwake_{true};
  Observable<bool> shareClipboard_{true};
  Observable<SessionDisplayMode> displayMode_{SessionDisplayMode::main};
  Observable<std::string> monitor_;
  Observable<std::vector<DisplayManager::Monitor>> monitors_;
  Observable<std::optional<std::string>> loginAccess_;
};

} // namespace tamberlyn
