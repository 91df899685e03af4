#pragma once
// The settings pages' view of the real host controller.
#include "host/app/shell/settings_host.h"

#include <memory>

namespace tamberlyn {

class HostController;

class ControllerSettingsHost final : public SettingsHost {
public:
  explicit ControllerSettingsHost(std::shared_ptr<HostController> controller);

  Observable<bool>& keepMacAwake() override;
  void setKeepMacAwake(bool keep) override;
  Observable<bool>& shareClipboard() override;
  void setShareClipboard(bool share) override;
  Observable<SessionDisplayMode>& displayMode() override;
  void setDisplayMode(SessionDisplayMode mode) override;
  Observable<std::string>& monitor() override;
  void setMonitor(std::string monitorID) override;
  Observable<std::vector<DisplayManager::Monitor>>& monitors() override;
  bool virtualDisplaySupported() const override;
  Observable<std::optional<std::string>>& loginAccessBuild() override;
  // Saved on the controller's action queue.
  void forget(const TrustedDevice& device) override;
  // Read from the running bundle's description each time.
  std::optional<std::string> buildChannel() const override;

private:
  std::shared_ptr<HostController> controller_;
};

} // namespace tamberlyn
