/*
 * A scripted settings host that keeps each chosen setting in two places: an observable for the
 * pages to read, and a memory store under HostController's own keys for a test to inspect. The
 * four setters write both, while applyScenario changes only observables and plain fields and
 * leaves the store alone. Forgetting a device is recorded here but takes effect in the dashboard
 * fake, when the constructor was given one.
 */
#include "testing/fake_settings_host.h"

#include "host/app/shell/host_facade.h"
#include "host/core/host_controller.h"
#include "platform/sim/memory_settings_store.h"

namespace tamberlyn {

FakeSettingsHost::FakeSettingsHost(FakeDashboardHost* dashboard)
    : dashboard_(dashboard), store_(std::make_shared<MemorySettingsStore>()) {
  monitors_.set({DisplayManager::Monitor{"16-4660-1", "Built-in Display", 1}});
}

void FakeSettingsHost::applyScenario(std::string_view scenario) {
  // The tests are separate ifs, not an else chain, so "settings-separate" gets the two monitors
  // here and the separate mode in the next step.
  if (scenario == "settings-monitors" || scenario == "settings-separate")
    monitors_.set({DisplayManager::Monitor{"16-4660-1", "Built-in Display", 1},
                   DisplayManager::Monitor{"7789-23301-884", "Studio Display", 2}});
  if (scenario == "settings-separate")
    displayMode().set(SessionDisplayMode::separate);
  if (scenario == "settings-no-virtual")
    virtualSupported = false;
  if (scenario == "settings-login-access")
    loginAccess_.set("1.4.2 (1402)");
  if (scenario == "settings-channel")
    channel = "Beta";
}

void FakeSettingsHost::setKeepMacAwake(bool keep) {
  keepAwake_.set(keep);
  store_->setBoolean(HostController::keepMacAwakeKey, keep);
}

void FakeSettingsHost::setShareClipboard(bool share) {
  shareClipboard_.set(share);
  store_->setBoolean(HostController::shareClipboardKey, share);
}

void FakeSettingsHost::setDisplayMode(SessionDisplayMode mode) {
  displayMode().set(mode);
  store_->setString(HostController::displayModeKey,
                    mode == SessionDisplayMode::separate ? "separate" : "main");
}

void FakeSettingsHost::setMonitor(std::string monitorID) {
  // The store is written first because the next line moves monitorID away.
  store_->setString(HostController::monitorKey, monitorID);
  monitor_.set(std::move(monitorID));
}

void FakeSettingsHost::forget(const TrustedDevice& device) {
  forgotten.push_back(device.id);
  if (dashboard_) {
    // Edits a copy and sets it back whole, so the change goes through the observable. With
    // forgetSaves false the device still leaves the list, and the problem text is set as well.
    auto devices = dashboard_->trustedDevices().get();
    std::erase_if(devices, [&](const TrustedDevice& d) { return d.id == device.id; });
    dashboard_->trustedDevices().set(std::move(devices));
    if (!forgetSaves)
      dashboard_->trustProblem().set("Tamberlyn Host couldn't save its list of paired devices.");
  }
}

} // namespace tamberlyn
