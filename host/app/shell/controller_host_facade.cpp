/*
 * Gives the windows one object in front of the HostController. The constructor builds the
 * dashboard, settings and settings-action hosts on the same controller, wraps the camera preview
 * as a picture source, and derives three small observables: the connected device's name, the
 * pairing code and the number of paired devices. Those three are filled once and then kept current
 * by subscriptions, while most other methods pass straight to the controller. The base HostFacade
 * also gets its fallbacks here, with settings held in memory and a report without versions.
 */
#include "host/app/shell/controller_host_facade.h"

#include "host/activity/host_activity_journal.h"
#include "host/app/shell/settings_host.h"
#include "host/audio/microphone_monitor.h"
#include "host/camera/camera_preview.h"
#include "host/core/bundle_info.h"
#include "host/core/host_controller.h"
#include "host/core/roles.h"
#include "kit/journal/diagnostic_journal.h"

namespace tamberlyn {

// Shows the shared CameraPreview through the CameraPictureSource interface by asking its renderer
// on every call, so pictures and frame times are not cached here. The preview must not be null.
class ControllerHostFacade::PreviewSource final : public CameraPictureSource {
public:
  explicit PreviewSource(std::shared_ptr<CameraPreview> preview) : preview_(std::move(preview)) {}
  std::shared_ptr<const Picture> picture() const override { return preview_->renderer().picture(); }
  std::optional<Duration> lastFrame() const override { return preview_->renderer().lastFrame(); }
  void setPaused(bool paused) override { preview_->renderer().setPaused(paused); }
  const Clock& clock() const override { return Clock::system(); }
  std::shared_ptr<void>
  watchPictures(std::function<void(std::shared_ptr<const Picture>)> arrived) override {
    preview_->renderer().setOnPicture(std::move(arrived));
    // The handle points at nothing but still does work: a shared_ptr built from nullptr with a
    // deleter runs that deleter when its last copy goes, which here clears the callback. The
    // caller must keep the handle for as long as it wants pictures, and can't test it as a bool,
    // since it reads as false while the watch is active. The deleter's copy of the preview keeps
    // the renderer alive until then.
    return std::shared_ptr<void>(
        nullptr, [preview = preview_](void*) { preview->renderer().setOnPicture({}); });
  }

private:
  std::shared_ptr<CameraPreview> preview_;
};

ControllerHostFacade::ControllerHostFacade(
    std::shared_ptr<HostController> controller, std::shared_ptr<CameraPreview> preview,
    std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor,
    std::shared_ptr<DiagnosticJournal> journal)
    : controller_(std::move(controller)), microphoneMonitor_(std::move(microphoneMonitor)),
      journal_(std::move(journal)), camera_(std::make_unique<PreviewSource>(std::move(preview))) {
  // The constructor's parameters were moved from in the initializer list, so the members are
  // passed on from here; the parameters are now null.
  dashboard_ = std::make_unique<ControllerDashboardHost>(controller_, microphoneMonitor_);
  settingsActions_ = std::make_unique<ControllerSettingsActionsHost>(controller_);
  settings_ = std::make_unique<ControllerSettingsHost>(controller_);
  auto& paired = controller_->paired();
  // Reduces a session to its device name: a session on "Tablet" gives "Tablet", and no session
  // gives an empty optional. The observer below captures this lambda by value because it runs
  // after the constructor has returned.
  auto summary = [](const std::optional<ActiveSessionSummary>& active) {
    return active ? std::optional(active->deviceName) : std::nullopt;
  };
  auto code = [](const std::optional<PairingInvitation>& invitation) {
    return invitation ? std::optional(invitation->manualCode()) : std::nullopt;
  };
  // The current values are set before subscribing, so a session, invitation or device list that
  // already exists shows at once instead of at its next change.
  connected_.set(summary(controller_->activeSession.get()));
  code_.set(code(paired.invitation.get()));
  pairedCount_.set(paired.trustedDevices.get().size());
  // These callbacks hold a bare this, so the subscriptions must not outlive the facade; keeping
  // them in its own member ties them to it.
  subscriptions_.push_back(controller_->activeSession.observe(
      [this, summary](const std::optional<ActiveSessionSummary>& active) {
        connected_.set(summary(active));
      }));
  subscriptions_.push_back(
      paired.invitation.observe([this, code](const std::optional<PairingInvitation>& invitation) {
        code_.set(code(invitation));
      }));
  subscriptions_.push_back(paired.trustedDevices.observe(
      [this](const TrustedDeviceList& devices) { pairedCount_.set(devices.size()); }));
}

// Defaulted here, where PreviewSource is a complete type: a unique_ptr can delete only a type
// whose full definition is visible.
ControllerHostFacade::~ControllerHostFacade() = default;

std::string ControllerHostFacade::hostName() const {
  return controller_->identity().name;
}

Observable<bool>& ControllerHostFacade::discoverable() {
  return controller_->discoverable;
}

Observable<std::string>& ControllerHostFacade::listenerStatus() {
  return controller_->listenerStatus;
}

void ControllerHostFacade::startPairing() {
  controller_->paired().startPairing();
}

// The windows ask on the UI thread: what they ask is read on the controller's background queue.
void ControllerHostFacade::refreshPermissions() {
  controller_->refreshInBackground();
}

void ControllerHostFacade::refreshComponentStatus() {
  controller_->refreshForWindow();
}

void ControllerHostFacade::setWindowsShown(int count) {
  controller_->setWindowsShown(count);
}

CameraPictureSource& ControllerHostFacade::camera() {
  // The source belongs to the facade, so the reference must not be used after the facade is gone.
  return *camera_;
}

// The facade neither calls nor keeps done; the controller receives it and decides when it runs.
void ControllerHostFacade::applicationWillTerminate(std::function<void()> done) {
  controller_->applicationWillTerminate(std::move(done));
}

// --- First run ---
Observable<bool>& ControllerHostFacade::screenRecordingAllowed() {
  // The same observable ControllerDashboardHost returns, so the first run and the dashboard can't
  // show different answers.
  return controller_->screenRecordingAllowed;
}
Observable<bool>& ControllerHostFacade::accessibilityAllowed() {
  return controller_->accessibilityAllowed;
}
// Holds the value type that Cards::repairBlock turns into a button, a status label or a note.
Observable<HostController::AccessFix>& ControllerHostFacade::accessFix() {
  return controller_->accessFix;
}
bool ControllerHostFacade::askedOnEarlierLaunch() const {
  return controller_->askedOnEarlierLaunch();
}
Observable<bool>& ControllerHostFacade::cameraInstalled() {
  return controller_->cameraInstalled;
}
Observable<CameraExtensionPending>& ControllerHostFacade::cameraPending() {
  return controller_->cameraPending;
}
Observable<bool>& ControllerHostFacade::microphoneInstalled() {
  return controller_->microphoneInstalled;
}
Observable<bool>& ControllerHostFacade::openAtLogin() {
  return controller_->openAtLogin;
}
Observable<bool>& ControllerHostFacade::openAtLoginBusy() {
  return controller_->openAtLoginBusy;
}
Observable<std::optional<std::string>>& ControllerHostFacade::deviceMessage() {
  return controller_->deviceMessage;
}
Observable<DeviceMessageSource>& ControllerHostFacade::deviceMessageSource() {
  return controller_->deviceMessageSource;
}
Observable<std::optional<std::string>>& ControllerHostFacade::cameraProblem() {
  return controller_->cameraProblem;
}
void ControllerHostFacade::requestScreenRecording() {
  controller_->requestScreenRecording();
}
void ControllerHostFacade::requestAccessibility() {
  controller_->requestAccessibility();
}
void ControllerHostFacade::fixAccess() {
  controller_->fixAccess();
}
void ControllerHostFacade::setOpenAtLogin(bool enabled) {
  controller_->setOpenAtLogin(enabled);
}
// Only a desktop that keeps this app's grants has a page to open; X11 and GNOME have none.
void ControllerHostFacade::openPrivacySettings(std::string_view) {
  // The page name in the argument is ignored: whichever one a window passes, the desktop access
  // object alone decides what opens.
  openGrantsPage(access_);
}
void ControllerHostFacade::installVirtualCamera() {
  controller_->installVirtualCamera();
}
void ControllerHostFacade::installVirtualMicrophone() {
  controller_->installVirtualMicrophone();
}
void ControllerHostFacade::reopen(double seconds) {
  controller_->reopen(seconds);
}

// The opposite of the freshness test in Cards::mediaLine, so the two must change together. Were
// liveWindow 2 s, a frame from second 10 would still count at 11.9 and no longer at 12, because an
// age equal to the window is already too old. No frame at all also means no signal.
bool cameraShowsNoSignal(std::optional<Duration> lastFrame, Duration now) {
  return !lastFrame || now - *lastFrame >= CameraPreviewRenderer::liveWindow;
}

// A facade without settings of its own keeps them in memory for itself: it stores nothing,
// lists no monitors and forgets no device.
namespace {
class MemorySettingsHost final : public SettingsHost {
public:
  Observable<bool>& keepMacAwake() override { return keepAwake_; }
  void setKeepMacAwake(bool keep) override { keepAwake_.set(keep); }
  Observable<bool>& shareClipboard() override { return shareClipboard_; }
  void setShareClipboard(bool share) override { shareClipboard_.set(share); }
  Observable<SessionDisplayMode>& displayMode() override { return displayMode_; }
  void setDisplayMode(SessionDisplayMode mode) override { displayMode_.set(mode); }
  Observable<std::string>& monitor() override { return monitor_; }
  void setMonitor(std::string monitorID) override { monitor_.set(std::move(monitorID)); }
  Observable<std::vector<DisplayManager::Monitor>>& monitors() override { return monitors_; }
  bool virtualDisplaySupported() const override { return false; }
  Observable<std::optional<std::string>>& loginAccessBuild() override { return loginAccess_; }
  void forget(const TrustedDevice&) override {}
  std::optional<std::string> buildChannel() const override { return std::nullopt; }

private:
  // Starting values a window sees until a setter changes them: keeping awake is off, clipboard
  // sharing is on and the display mode is main.
  Observable<bool> keepAwake_{false};
  Observable<bool> shareClipboard_{true};
  Observable<SessionDisplayMode> displayMode_{SessionDisplayMode::main};
  Observable<std::string> monitor_;
  Observable<std::vector<DisplayManager::Monitor>> monitors_;
  Observable<std::optional<std::string>> loginAccess_;
};
} // namespace

// Made on the first call and reused afterwards, so changed settings last as long as the facade
// holds the object. Nothing guards the test and the assignment, so calls belong on one thread.
SettingsHost& HostFacade::settings() {
  if (!defaultSettings_)
    defaultSettings_ = std::make_shared<MemorySettingsHost>();
  return *defaultSettings_;
}

// --- Activity ---
DiagnosticReport::Metadata HostFacade::activityReportMetadata() {
  // The base facade has no bundle to read, so both version fields are left empty.
  return hostReportMetadata(std::nullopt, std::nullopt);
}

DiagnosticReport::Metadata ControllerHostFacade::activityReportMetadata() {
  // Read again at each report. If the bundle's information can't be read, both versions are empty
  // and the report is still made, as in the base facade.
  const auto info = readBundleInfo(mainBundlePath());
  return hostReportMetadata(info ? info->shortVersion : std::nullopt,
                            info ? info->version : std::nullopt);
}

// --- uninstall ---
Observable<std::optional<UninstallState>>& ControllerHostFacade::uninstallState() {
  return controller_->uninstallState;
}

// Returns no result; the state to watch is the observable above.
void ControllerHostFacade::uninstall() {
  controller_->uninstall();
}

} // namespace tamberlyn
