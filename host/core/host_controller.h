#pragma once
// The host's one model object: owns the listener, the live sessions, the paired devices and the
// pairing invitation, accepts connections, builds a session around each, handles every session
// event on the main queue and makes one session the active one.
//
// Confined to the main queue. Listener and sessions run on the network queue; everything they
// report hops to the main queue first, holding the controller weakly.
#include "host/core/clipboard_forwarding.h"
#include "host/core/host_identity.h"
#include "host/core/host_listener.h"
#include "host/core/host_session.h"
#include "host/core/paired_devices.h"
#include "host/core/pointer_forwarding.h"
#include "host/core/services/host_services.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/observable.h"
#include "platform/cursor_source.h"
#include "platform/display_bounds.h"
#include "platform/pasteboard.h"
#include "platform/pointer_locator.h"
#include "platform/settings_store.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

struct ActiveSessionSummary {
  std::string deviceName;
  MediaState media;
  WallTime startedAt;

  friend bool operator==(const ActiveSessionSummary&, const ActiveSessionSummary&) = default;
};

class HostController final : public std::enable_shared_from_this<HostController> {
public:
  static constexpr std::string_view startingText = "Starting…";
  static constexpr std::string_view displacedMessage = "Another device connected to this Mac.";
  static constexpr std::string_view quitMessage = "The Mac ended the session.";
  static constexpr std::size_t maxSessions = 6;
  static constexpr Duration housekeepingInterval = std::chrono::seconds(3);
  // How long quitting waits for the goodbye messages to reach the devices.
  static constexpr Duration quitGrace = std::chrono::milliseconds(500);

  struct FileNote {
    std::string text;
    std::optional<std::filesystem::path> url;
    bool isProblem = false;
    friend bool operator==(const FileNote&, const FileNote&) = default;
  };

  // The desktop the device works on. Each member may be absent (no X display, a missing
  // extension): the pointer is forwarded only with the first three, the clipboard only with the
  // pasteboard.
  struct Desktop {
    std::shared_ptr<CursorSource> cursor;
    std::shared_ptr<PointerLocator> pointer;
    std::shared_ptr<DisplayBounds> displays;
    std::shared_ptr<Pasteboard> pasteboard;
  };

  struct Setup {
    bool loginWindowAgent = false;
    std::shared_ptr<Executor> mainQueue;
    std::shared_ptr<Executor> networkQueue;
    // Each session's own serial input queue.
    std::function<std::shared_ptr<Executor>()> makeInputQueue;
    HostIdentity identity;
    PairedDevices::Stores stores;
    std::shared_ptr<DeviceListenerBackend> listenerBackend;
    std::shared_ptr<Advertiser> advertiser;
    // 47100 in the app, 47101 in the login-window agent unless set (tests use 0).
    std::optional<std::uint16_t> port;
    HostServices services;
    Desktop desktop;
    // The app's defaults; absent settings read as their defaults and are not written.
    std::shared_ptr<SettingsStore> settings;
  };

  // Defaults keys of the host's settings.
  static constexpr std::string_view displayModeKey = "displayMode";
  static constexpr std::string_view shareClipboardKey = "shareClipboard";
  static constexpr std::string_view monitorKey = "monitor";
  static constexpr std::string_view keepMacAwakeKey = "keepMacAwake";
  static constexpr std::string_view allowRestartKey = "allowRestartFromDevices";

  // Builds the controller and starts it: paired devices loaded, listener keys published,
  // housekeeping timer running. Call on the main queue.
  static std::shared_ptr<HostController> create(Setup setup);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // --- published state ---
  Observable<std::string> listenerStatus{std::string(startingText)};
  Observable<std::optional<ActiveSessionSummary>> activeSession;
  Observable<std::optional<StreamQuality>> quality;
  Observable<std::optional<FileNote>> fileNote;
  Observable<bool> meetingOnMac{false};
  // The note of the last clipboard transfer; it never quotes the content.
  Observable<std::optional<std::string>> lastClipboardEvent;
  // Settings, read once at construction; each setter writes its value back.
  Observable<SessionDisplayMode> displayMode{SessionDisplayMode::main};
  Observable<bool> shareClipboard{true};
  Observable<std::string> monitor;
  Observable<bool> keepMacAwake{true};
  Observable<bool> allowRestart{false};

  PairedDevices& paired() { return *paired_; }
  HostListener& listener() { return *listener_; }
  const HostIdentity& identity() const { return identity_; }
  std::size_t sessionCount() const { return sessions_.size(); }
  std::optional<Uuid> activeSessionID() const { return activeSessionID_; }
  bool fileVaultOn() const { return fileVaultOn_; }
  // Absent without the desktop services they need.
  const std::shared_ptr<PointerForwarding>& pointerForwarding() const { return pointer_; }
  const std::shared_ptr<ClipboardForwarding>& clipboardForwarding() const { return clipboard_; }

  // --- operations (main queue) ---
  void accept(std::shared_ptr<StreamConnection> connection);
  void handle(HostSession::Event event, const Uuid& sessionID);
  void periodicRefresh();
  void setDisplayMode(SessionDisplayMode mode);
  void setShareClipboard(bool share);
  void setMonitor(std::string monitorID);
  void setKeepMacAwake(bool keep);
  void setAllowRestart(bool allow);
  // The meeting detector's report; every live session hears of a change.
  void meetingChanged(bool meeting);
  // Fast user switching: this user's console session was handed away or came back.
  void consoleSessionResigned();
  void consoleSessionBecameActive();
  // Quit: stops listening, ends every session with busy "The Mac ended the session." and calls
  // `done` once those messages were sent or `quitGrace` passed, whichever comes first.
  void applicationWillTerminate(std::function<void()> done);

  // The note shown for a file event.
  static FileNote noteFor(const HostSession::FileEvent& event);

private:
  explicit HostController(Setup setup);
  void start();
  PairedDevices::Hooks pairedHooks();
  void record(DiagnosticEvent event);
  void sessionEnded(const Uuid& sessionID);
  void readSettings();
  void startForwarding();
  std::shared_ptr<HostSession> activeSessionObject() const;

  const bool loginWindowAgent_;
  const std::shared_ptr<Executor> main_;
  const std::shared_ptr<Executor> network_;
  const std::function<std::shared_ptr<Executor>()> makeInputQueue_;
  const HostIdentity identity_;
  HostServices services_;
  std::shared_ptr<SettingsStore> settings_;
  Desktop desktop_;
  std::shared_ptr<PointerForwarding> pointer_;
  std::shared_ptr<ClipboardForwarding> clipboard_;
  std::shared_ptr<HostListener> listener_;
  std::shared_ptr<PairedDevices> paired_;
  std::map<std::string, std::shared_ptr<HostSession>> sessions_; // by session id text
  std::optional<Uuid> activeSessionID_;
  bool fileVaultOn_ = false;
  TimerHandle housekeeping_;
  TimerHandle quitTimer_;
  std::function<void()> quitDone_;
};

} // namespace tamberlyn
