#pragma once
// A scripted host for drawing and testing the windows without a controller: each scenario sets
// the published state once; tests move the camera's clock and frames by hand.
#include "host/app/shell/host_facade.h"
#include "testing/fake_dashboard_host.h"
#include "testing/fake_settings_actions_host.h"
#include "testing/fake_settings_host.h"

#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

class FakeCamera final : public CameraPictureSource {
public:
  std::shared_ptr<const Picture> picture() const override { return picture_; }
  std::optional<Duration> lastFrame() const override { return lastFrame_; }
  void setPaused(bool paused) override { paused_ = paused; }
  const Clock& clock() const override { return clock_; }
  std::shared_ptr<void>
  watchPictures(std::function<void(std::shared_ptr<const Picture>)> arrived) override;

  // A frame arrives now; the watcher hears of it on the calling thread.
  void deliver(std::shared_ptr<const Picture> picture);
  void clear();
  bool paused() const { return paused_; }
  FakeClock& fakeClock() { return clock_; }

private:
  FakeClock clock_;
  std::shared_ptr<const Picture> picture_;
  std::optional<Duration> lastFrame_;
  bool paused_ = false;
  std::shared_ptr<std::function<void(std::shared_ptr<const Picture>)>> watcher_;
};

class FakeHost final : public HostFacade {
public:
  // "first-run", "paired", "connected", "camera-live", "camera-none", and the dashboard's
  // "session", "pairing-another", "expired", "trust-problem"; false for any other name.
  static bool knowsScenario(std::string_view name);
  static std::vector<std::string_view> scenarios();
  explicit FakeHost(std::string_view scenario = "paired");

  std::string hostName() const override { return "Studio Linux"; }
  Observable<std::string>& listenerStatus() override { return status_; }
  Observable<std::optional<std::string>>& connectedDevice() override { return connected_; }
  Observable<std::optional<std::string>>& pairingCode() override { return code_; }
  Observable<std::size_t>& pairedDeviceCount() override { return paired_; }
  // False in "paired-no-dns-sd": no DNS-SD daemon runs.
  Observable<bool>& discoverable() override { return discoverable_; }

  void startPairing() override;
  void refreshPermissions() override { ++permissionRefreshes; }
  void refreshComponentStatus() override { ++componentRefreshes; }
  CameraPictureSource& camera() override { return camera_; }
  void applicationWillTerminate(std::function<void()> done) override;
  // --- uninstall ---
  // "uninstall-running" (at the data step), "uninstall-notes" (removed, with notes),
  // "uninstall-failed" (the data step failed). Starting one shows its first step.
  Observable<std::optional<UninstallState>>& uninstallState() override { return uninstall_; }
  void uninstall() override;
  int uninstallCalls = 0;

  // --- the dashboard's scripted state ---
  DashboardHost& dashboard() override { return dashboard_; }
  FakeDashboardHost& fakeDashboard() { return dashboard_; }

  FakeCamera& fakeCamera() { return camera_; }

  // --- the settings pages ---
  // The settings scenarios ("settings-monitors", "settings-separate", "settings-no-virtual",
  // "settings-login-access", "settings-channel") have the paired devices of "paired".
  SettingsHost& settings() override { return settings_; }
  FakeSettingsHost& fakeSettings() { return settings_; }

  // --- Activity ---
  // Every scenario has an Activity model over a fake journal: "activity" and "activity-report"
  // (the report sheet open) list sample rows, "activity-unsupported" is the unsigned build's
  // journal, "first-run" has no rows yet, the others list the sample rows.
  std::shared_ptr<DiagnosticActivityModel> activityModel() override;
  DiagnosticReport::Metadata activityReportMetadata() override;
  // 2026-06-15 09:41 UTC, the time ui-snap draws at, in seconds since 2001.
  static constexpr double activityNow = 803'209'260.0;

  int permissionRefreshes = 0;
  int componentRefreshes = 0;
  int terminations = 0;

  // --- First run: permissions, components, opening at login ---
  // Scenarios "onboarding-nothing-set" (nothing allowed or installed, requests not granted, no
  // device), "onboarding-camera-approval" (the camera waits for approval once Install is
  // pressed), "onboarding-camera-failed" (its install failed and fails again when pressed),
  // "onboarding-microphone-cancelled", "onboarding-login-refused",
  // "onboarding-all-set" (everything there, two devices), and the permissions card's
  // "permissions-repair", "permissions-repair-working", "permissions-repair-asked-again",
  // "permissions-repair-failed" (asked on an earlier launch, Accessibility missing). The other
  // scenarios have both permissions, as an X server that offers capture and XTest gives.
  Observable<bool>& screenRecordingAllowed() override { return screen_; }
  Observable<bool>& accessibilityAllowed() override { return control_; }
  Observable<HostController::AccessFix>& accessFix() override { return fix_; }
  bool askedOnEarlierLaunch() const override { return askedEarlier; }
  Observable<bool>& cameraInstalled() override { return cameraInstalled_; }
  Observable<CameraExtensionPending>& cameraPending() override { return cameraPending_; }
  Observable<bool>& microphoneInstalled() override { return microphoneInstalled_; }
  Observable<bool>& openAtLogin() override { return openAtLogin_; }
  Observable<std::optional<std::string>>& deviceMessage() override { return deviceMessage_; }
  Observable<DeviceMessageSource>& deviceMessageSource() override { return messageSource_; }
  Observable<std::optional<std::string>>& cameraProblem() override { return cameraProblem_; }
  void requestScreenRecording() override;
  void requestAccessibility() override;
  void fixAccess() override;
  void setOpenAtLogin(bool enabled) override;
  DesktopAccess desktopAccess() const override { return access; }
  // Records the page and opens it as the real host would, through the launcher.
  void openPrivacySettings(std::string_view anchor) override {
    openedPages.emplace_back(anchor);
    openGrantsPage(access);
  }
  void installVirtualCamera() override;
  void installVirtualMicrophone() override;
  void reopen(double seconds) override { reopens.push_back(seconds); }

  // The desktop it plays: X11 with XTest unless a scenario says otherwise.
  DesktopAccess access = tamberlyn::desktopAccess(DesktopKind::x11, true, true);
  // The page a desktop that keeps grants opens, in the scenarios that play one.
  static std::vector<std::string> grantsPageCommand() {
    return {"/usr/bin/desktop-settings", "--page", "privacy"};
  }
  // How the scripted system answers.
  bool askedEarlier = false;
  bool grantsScreen = true;
  bool grantsAccessibility = true;
  bool cameraAwaitsApproval = false;
  // The camera's install fails with this text.
  std::optional<std::string> cameraInstallFails;
  bool microphonePromptCancelled = false;
  bool loginItemNeedsApproval = false;
  // What was asked of it.
  int screenRequests = 0;
  int accessibilityRequests = 0;
  int accessFixes = 0;
  int cameraInstalls = 0;
  int microphoneInstalls = 0;
  std::vector<bool> openAtLoginRequests;
  std::vector<std::string> openedPages;
  std::vector<double> reopens;

  // --- Settings: Meeting Apps, Restart & Login and the update row ---
  // Scenarios "meeting-apps-…", "restart-…" and "update-…" (FakeSettingsActionsHost's list).
  SettingsActionsHost& settingsActions() override { return settingsActions_; }
  FakeSettingsActionsHost& fakeSettingsActions() { return settingsActions_; }

private:
  Observable<std::string> status_{std::string("Ready for your iPhone, iPad and Mac")};
  Observable<std::optional<std::string>> connected_;
  Observable<std::optional<std::string>> code_;
  Observable<std::size_t> paired_{0};
  Observable<bool> discoverable_{true};
  FakeCamera camera_;
  // --- the dashboard's scripted state, on the camera's clock ---
  FakeDashboardHost dashboard_{camera_.fakeClock()};
  FakeSettingsHost settings_{&dashboard_};
  std::vector<Subscription> dashboardSubscriptions_;
  // --- First run ---
  void applyFirstRunScenario(std::string_view scenario);
  Observable<bool> screen_{true};
  Observable<bool> control_{true};
  Observable<HostController::AccessFix> fix_;
  Observable<bool> cameraInstalled_{false};
  Observable<CameraExtensionPending> cameraPending_{CameraExtensionPending::none};
  Observable<bool> microphoneInstalled_{false};
  Observable<bool> openAtLogin_{false};
  Observable<std::optional<std::string>> deviceMessage_;
  Observable<DeviceMessageSource> messageSource_;
  Observable<std::optional<std::string>> cameraProblem_;
  // Publishes a component message as the controller does: what it speaks of first.
  void tell(DeviceMessageSubject subject, std::string text, bool failed = false);
  FakeSettingsActionsHost settingsActions_{{cameraInstalled_, cameraPending_, microphoneInstalled_,
                                            deviceMessage_, messageSource_, cameraProblem_,
                                            settings_.loginAccessBuild()}};
  std::string activityScenario_;
  std::shared_ptr<DiagnosticActivityModel> activity_;
  Observable<std::optional<UninstallState>> uninstall_;
};

// A test picture: colour bars across the width, 4:2:0.
std::shared_ptr<const Picture> colourBarsPicture(int width, int height);

} // namespace tamberlyn
