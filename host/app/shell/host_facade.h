#pragma once
// What the app's windows see of the host: its published state and the operations the views
// call. Plain C++, so the views can be drawn over a scripted host (FakeHost) as well as the real
// controller (ControllerHostFacade). Main thread only unless said otherwise.
#include "host/app/shell/desktop_access.h"
#include "host/app/shell/settings_actions_host.h"
#include "host/core/host_controller.h"
#include "host/core/services/components.h"
#include "kit/journal/diagnostic_report.h"
#include "kit/media/video_picture.h"
#include "kit/runtime/clock.h"
#include "kit/runtime/observable.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class DashboardHost;
class SettingsHost;
class DiagnosticActivityModel;

// The device camera's preview as the camera window reads it; safe from the main thread while
// the session's queue feeds it.
class CameraPictureSource {
public:
  virtual ~CameraPictureSource() = default;
  // The newest decoded picture, if any.
  virtual std::shared_ptr<const Picture> picture() const = 0;
  // The clock's monotonic time of the last frame; none before any and after a clear.
  virtual std::optional<Duration> lastFrame() const = 0;
  // While hidden the window pauses the decoding.
  virtual void setPaused(bool paused) = 0;
  virtual const Clock& clock() const = 0;
  // Calls `arrived` on any thread with each new picture as it is decoded, until the returned
  // handle goes; one watcher at a time. None where pictures are only read by polling.
  virtual std::shared_ptr<void>
  watchPictures(std::function<void(std::shared_ptr<const Picture>)> arrived) {
    (void)arrived;
    return nullptr;
  }
};

class HostFacade {
public:
  virtual ~HostFacade() = default;

  // The name devices see.
  virtual std::string hostName() const = 0;
  virtual Observable<std::string>& listenerStatus() = 0;
  // The connected device's name, while a session runs.
  virtual Observable<std::optional<std::string>>& connectedDevice() = 0;
  // The open invitation's code, grouped as typed.
  virtual Observable<std::optional<std::string>>& pairingCode() = 0;
  virtual Observable<std::size_t>& pairedDeviceCount() = 0;
  // Whether devices can find this computer by browsing; by default they can.
  virtual Observable<bool>& discoverable() { return discoverable_; }

  virtual void startPairing() = 0;
  virtual void refreshPermissions() = 0;
  virtual void refreshComponentStatus() = 0;
  // How many of the app's windows are on screen now; what is read again and again is read only
  // while one is.
  virtual void setWindowsShown(int) {}
  virtual CameraPictureSource& camera() = 0;
  // The app's quit: goodbyes to every device, then `done` on the main queue.
  virtual void applicationWillTerminate(std::function<void()> done) = 0;

  // --- the dashboard, pairing panel, session card and tray panel ---
  virtual DashboardHost& dashboard() = 0;

  // --- First run: permissions, the camera and microphone, opening at login ---
  // The defaults are a host with nothing allowed or installed that does nothing when asked (a
  // facade made for one page's tests); the controller's facade and FakeHost answer all.
  virtual Observable<bool>& screenRecordingAllowed() { return firstRun_.screen; }
  virtual Observable<bool>& accessibilityAllowed() { return firstRun_.control; }
  virtual Observable<HostController::AccessFix>& accessFix() { return firstRun_.fix; }
  // Whether the user was asked on an earlier launch; fixed for this one.
  virtual bool askedOnEarlierLaunch() const { return false; }
  virtual Observable<bool>& cameraInstalled() { return firstRun_.camera; }
  virtual Observable<CameraExtensionPending>& cameraPending() { return firstRun_.pending; }
  virtual Observable<bool>& microphoneInstalled() { return firstRun_.microphone; }
  virtual Observable<bool>& openAtLogin() { return firstRun_.openAtLogin; }
  // While opening at login is being changed; by default it never waits.
  virtual Observable<bool>& openAtLoginBusy() { return firstRun_.openAtLoginBusy; }
  // The last progress or result text of a component operation or of opening at login.
  virtual Observable<std::optional<std::string>>& deviceMessage() { return firstRun_.message; }
  // What that text speaks of, and whether it tells of a failure.
  virtual Observable<DeviceMessageSource>& deviceMessageSource() { return firstRun_.source; }
  // Why the camera cannot reach meeting apps now; nothing when it can or was never set up.
  virtual Observable<std::optional<std::string>>& cameraProblem() { return firstRun_.problem; }
  virtual void requestScreenRecording() {}
  virtual void requestAccessibility() {}
  virtual void fixAccess() {}
  virtual void setOpenAtLogin(bool) {}
  // What this desktop lets the permission buttons do; by default a desktop that shares and
  // keeps no grant (X11 with XTest).
  virtual DesktopAccess desktopAccess() const { return {}; }
  // The page that governs the permission at `anchor`; nothing where the desktop has none.
  virtual void openPrivacySettings(std::string_view) {}
  virtual void installVirtualCamera() {}
  virtual void installVirtualMicrophone() {}
  // Quits; the app starts again after `seconds`.
  virtual void reopen(double) {}

  // --- Activity ---
  // The Activity panel's model; none where the host keeps no journal.
  virtual std::shared_ptr<DiagnosticActivityModel> activityModel() { return nullptr; }
  // The header values of a report made now.
  virtual DiagnosticReport::Metadata activityReportMetadata();

  // --- uninstall ---
  // The uninstall's progress (nothing until it starts), and its start; a host that cannot
  // uninstall keeps nothing and ignores the start.
  virtual Observable<std::optional<UninstallState>>& uninstallState() { return noUninstall_; }
  virtual void uninstall() {}

  // --- the settings pages ---
  // By default settings kept in memory for this facade alone (a facade made for another
  // page's tests); the controller's facade and FakeHost answer with the host's.
  virtual SettingsHost& settings();

  // --- Settings: Meeting Apps, Restart & Login and the About page's update row ---
  virtual SettingsActionsHost& settingsActions() { return noSettingsActions_; }

private:
  std::shared_ptr<SettingsHost> defaultSettings_;
  SettingsActionsHost noSettingsActions_;
  Observable<std::optional<UninstallState>> noUninstall_;
  Observable<bool> discoverable_{true};
  // --- First run: the defaults' state ---
  struct FirstRunDefaults {
    Observable<bool> screen{false};
    Observable<bool> control{false};
    Observable<HostController::AccessFix> fix;
    Observable<bool> camera{false};
    Observable<CameraExtensionPending> pending{CameraExtensionPending::none};
    Observable<bool> microphone{false};
    Observable<bool> openAtLogin{false};
    Observable<bool> openAtLoginBusy{false};
    Observable<std::optional<std::string>> message;
    Observable<DeviceMessageSource> source;
    Observable<std::optional<std::string>> problem;
  } firstRun_;
};

// Whether the camera window shows its "No signal" card: no frame yet, or the last one at least
// the live window old.
bool cameraShowsNoSignal(std::optional<Duration> lastFrame, Duration now);

} // namespace tamberlyn
