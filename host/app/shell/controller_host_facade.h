#pragma once
// The windows' view of the real host controller. Handed the concrete preview, microphone monitor
// and journal the host made (the controller's services hold them only as interfaces).
#include "host/app/shell/controller_dashboard_host.h"
#include "host/app/shell/controller_settings_actions_host.h"
#include "host/app/shell/controller_settings_host.h"
#include "host/app/shell/host_facade.h"

#include <memory>
#include <vector>

namespace tamberlyn {

class HostController;
class CameraPreview;
class AudioMicrophoneMonitor;
class DiagnosticJournal;

class ControllerHostFacade final : public HostFacade {
public:
  ControllerHostFacade(std::shared_ptr<HostController> controller,
                       std::shared_ptr<CameraPreview> preview,
                       std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor,
                       std::shared_ptr<DiagnosticJournal> journal);
  ~ControllerHostFacade() override;

  std::string hostName() const override;
  Observable<std::string>& listenerStatus() override;
  Observable<std::optional<std::string>>& connectedDevice() override { return connected_; }
  Observable<std::optional<std::string>>& pairingCode() override { return code_; }
  Observable<std::size_t>& pairedDeviceCount() override { return pairedCount_; }
  Observable<bool>& discoverable() override;

  void startPairing() override;
  void refreshPermissions() override;
  void refreshComponentStatus() override;
  void setWindowsShown(int count) override;
  CameraPictureSource& camera() override;
  void applicationWillTerminate(std::function<void()> done) override;
  // --- uninstall ---
  Observable<std::optional<UninstallState>>& uninstallState() override;
  void uninstall() override;

  // --- the dashboard, pairing panel, session card and tray panel ---
  DashboardHost& dashboard() override { return *dashboard_; }
  // --- the settings pages ---
  SettingsHost& settings() override { return *settings_; }

  // --- First run ---
  Observable<bool>& screenRecordingAllowed() override;
  Observable<bool>& accessibilityAllowed() override;
  Observable<HostController::AccessFix>& accessFix() override;
  bool askedOnEarlierLaunch() const override;
  Observable<bool>& cameraInstalled() override;
  Observable<CameraExtensionPending>& cameraPending() override;
  Observable<bool>& microphoneInstalled() override;
  Observable<bool>& openAtLogin() override;
  Observable<bool>& openAtLoginBusy() override;
  Observable<std::optional<std::string>>& deviceMessage() override;
  Observable<DeviceMessageSource>& deviceMessageSource() override;
  Observable<std::optional<std::string>>& cameraProblem() override;
  void requestScreenRecording() override;
  void requestAccessibility() override;
  void fixAccess() override;
  void setOpenAtLogin(bool enabled) override;
  // Set once as the windows attach, from the desktop the host chose at start.
  void setDesktopAccess(DesktopAccess access) { access_ = std::move(access); }
  DesktopAccess desktopAccess() const override { return access_; }
  void openPrivacySettings(std::string_view anchor) override;
  void installVirtualCamera() override;
  void installVirtualMicrophone() override;
  void reopen(double seconds) override;

  HostController& controller() { return *controller_; }
  AudioMicrophoneMonitor& microphoneMonitor() { return *microphoneMonitor_; }
  DiagnosticJournal& journal() { return *journal_; }

  // --- Activity ---
  void setActivityModel(std::shared_ptr<DiagnosticActivityModel> model) {
    activity_ = std::move(model);
  }
  std::shared_ptr<DiagnosticActivityModel> activityModel() override { return activity_; }
  // This bundle's version and build, read anew for each report.
  DiagnosticReport::Metadata activityReportMetadata() override;

  // --- Settings: Meeting Apps, Restart & Login and the update row ---
  SettingsActionsHost& settingsActions() override { return *settingsActions_; }
  // The About page's row follows this updater (the host's one, or none).
  void setUpdater(std::shared_ptr<SelfUpdater> updater, std::shared_ptr<Executor> main) {
    settingsActions_->setUpdater(std::move(updater), std::move(main));
  }

private:
  class PreviewSource;
  std::shared_ptr<HostController> controller_;
  std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor_;
  std::shared_ptr<DiagnosticJournal> journal_;
  std::unique_ptr<PreviewSource> camera_;
  Observable<std::optional<std::string>> connected_;
  Observable<std::optional<std::string>> code_;
  Observable<std::size_t> pairedCount_{0};
  std::vector<Subscription> subscriptions_;
  // --- the dashboard's view of the controller ---
  std::unique_ptr<ControllerDashboardHost> dashboard_;
  std::unique_ptr<ControllerSettingsHost> settings_;
  std::shared_ptr<DiagnosticActivityModel> activity_;
  std::unique_ptr<ControllerSettingsActionsHost> settingsActions_;
  DesktopAccess access_;
};

} // namespace tamberlyn
