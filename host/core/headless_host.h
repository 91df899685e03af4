#pragma once
// The app role without its windows: the host controller on the process's main queue (the
// headless main loop, or Qt's loop on a desktop), and in place of the pairing panel the invitation
// printed to the terminal (the grouped typed code, the pairing link as a QR code and the time
// left), opening pairing by itself while nothing is paired. SIGINT and SIGTERM quit as the app's
// quit does.
#include "host/core/services/host_services.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/desktop_session.h"
#include "platform/privacy_permissions.h"
#include "platform/settings_store.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class HostController;
class CameraPreview;
class AudioMicrophoneMonitor;
class DiagnosticJournal;
class DiagnosticActivityModel;

// What the app's windows are handed once the host exists: the controller, the concrete parts
// its services hold only as interfaces, and the app's quit (which says goodbye to every device
// first; safe to call more than once).
struct HostParts {
  std::shared_ptr<HostController> controller;
  std::shared_ptr<CameraPreview> preview;
  std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor;
  std::shared_ptr<DiagnosticJournal> journal;
  std::function<void()> quit;
  // --- Activity ---
  // The Activity panel's one model, made over `journal` as the host was set up.
  std::shared_ptr<DiagnosticActivityModel> activity;
  // The self-updater `makeUpdater` made, whose state the About page shows; may be absent.
  std::shared_ptr<Updater> updater;
  // The desktop chosen at start and its permissions, for what the permission buttons offer.
  DesktopKind desktopKind = DesktopKind::none;
  std::shared_ptr<PrivacyPermissions> permissions;
};

struct HeadlessHostOptions {
  std::string appVersion;
  // The listening port; the app's 47100 unless set (TAMBERLYN_PORT overrides it for trying
  // two hosts on one machine). 0 lets the system pick a free port, named in the log as
  // "listening on port N".
  std::optional<std::uint16_t> port;
  // Adds the privileged helper and login-window services, which live outside the core; given
  // the main queue their calls complete on.
  std::function<void(HostServices& services, const std::shared_ptr<Executor>& main)>
      addLoginAccessServices;
  // Makes the self-updater, which lives outside the core; given the main queue, the settings and
  // the app's normal quit (which it calls on the main queue).
  std::function<std::shared_ptr<Updater>(const std::shared_ptr<Executor>& main,
                                         const std::shared_ptr<SettingsStore>& settings,
                                         std::function<void()> quit)>
      makeUpdater;
  // The app's settings, when the caller opened them already (the windows read the appearance
  // from the same store); else `openHostSettings()`.
  std::shared_ptr<SettingsStore> settings = nullptr;
  // The app's windows, made once the controller exists; what it returns is released as the
  // loop ends, before the controller.
  std::function<std::shared_ptr<void>(const HostParts& parts)> attachWindows = nullptr;
};

// The app's settings store (its user-defaults domain).
std::shared_ptr<SettingsStore> openHostSettings();

// The loop the host runs on: any main queue, how to run it and how to leave it.
struct HostLoop {
  std::shared_ptr<Executor> main;
  // Runs the loop on the calling thread until `quit`. The loop calls `terminate` on its main
  // queue when the process is asked to end (SIGINT, SIGTERM): the app's quit sequence, which
  // ends by calling `quit`.
  std::function<void(std::function<void()> terminate)> run;
  // Safe from any thread.
  std::function<void()> quit;
};

// Sets the host up on `loop.main`, prints to the terminal until windows take over, runs the
// loop, and returns the process's exit status.
int runHost(const HostLoop& loop, const HeadlessHostOptions& options);

// `runHost` on the headless main loop, which takes SIGINT and SIGTERM itself.
int runHeadlessHost(MainLoop& loop, const HeadlessHostOptions& options);

// The terminal's line for the login-window access state ("not set up", or the installed build).
std::string loginAccessStateText(const std::optional<std::string>& build);

// The terminal's line for the two components' state.
std::string componentStateText(bool microphoneInstalled, bool microphoneOutdated,
                               bool cameraInstalled, CameraExtensionPending cameraPending);

// The terminal's line for restarts from devices: off, allowed, or allowed followed by why they may
// not work (or did not).
std::string restartStateText(bool allowed, const std::optional<std::string>& problem);

// The QR code of `text` drawn with half-block characters, two module rows per text line, with a
// quiet zone; empty when the text cannot be encoded.
std::string terminalQRCode(std::string_view text);

} // namespace tamberlyn
