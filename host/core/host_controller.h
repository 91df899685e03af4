#pragma once
// The host's one model object: owns the listener, the live sessions, the paired devices and the
// pairing invitation, accepts connections, builds a session around each, handles every session
// event on the main queue and makes one session the active one.
//
// Confined to the main queue. Listener and sessions run on the network queue; everything they
// report hops to the main queue first, holding the controller weakly.
#include "host/components/camera_extension_activator.h"
#include "host/core/clipboard_forwarding.h"
#include "host/core/helper_call_cancellation.h"
#include "host/core/host_identity.h"
#include "host/core/host_listener.h"
#include "host/core/host_session.h"
#include "host/core/paired_devices.h"
#include "host/core/pointer_forwarding.h"
#include "host/core/services/host_services.h"
#include "host/core/uninstall.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/observable.h"
#include "platform/cursor_source.h"
#include "platform/display_bounds.h"
#include "platform/login_item.h"
#include "platform/pasteboard.h"
#include "platform/pointer_locator.h"
#include "platform/privacy_permissions.h"
#include "platform/settings_store.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class SoundListener;

struct ActiveSessionSummary {
  std::string deviceName;
  MediaState media;
  WallTime startedAt;

  friend bool operator==(const ActiveSessionSummary&, const ActiveSessionSummary&) = default;
};

class HostController final : public std::enable_shared_from_this<HostController> {
public:
  static constexpr std::string_view startingText = "Starting…";
  static constexpr std::string_view displacedMessage = "Another device connected to this computer.";
  static constexpr std::string_view quitMessage = "The computer ended the session.";
  static constexpr std::size_t maxSessions = 6;
  static constexpr Duration housekeepingInterval = std::chrono::seconds(3);
  // How long quitting waits for the goodbye messages to reach the devices.
  static constexpr Duration quitGrace = std::chrono::milliseconds(500);
  // A device's restart runs this long after it was told the computer is restarting.
  static constexpr Duration restartDelay = std::chrono::milliseconds(1500);
  // Why a device cannot restart the computer, shown in the settings.
  static constexpr std::string_view restartRefusedPrefix = "The computer didn't restart: ";
  static constexpr std::string_view restartRefusedFallback = "the system refused";
  static constexpr std::string_view helperUnavailableMessage = "Unavailable";
  // A restart through the session manager would need someone at the computer to allow it.
  static constexpr std::string_view restartAutomationProblem =
      "The session manager didn't let Tamberlyn Host restart this computer without asking.";
  // Login-window access from the app.
  static constexpr std::string_view loginAccessUnavailableNote =
      "Login-window access needs a compatible signed version of Tamberlyn Host. Setup is "
      "unavailable in this version.";
  static constexpr std::string_view loginAccessInstalledBuildNote =
      "The installed system component is build ";
  static constexpr std::string_view loginAccessUnmanageableNote =
      ". This Host version can't manage it. Existing login-window access may remain active; a "
      "compatible signed Host is needed to update or remove the component.";
  static constexpr std::string_view loginAccessSetUpMessage =
      "Set up. Login-window access hasn't been verified yet.";
  // No installer was wired in (a build without administrator scripts).
  static constexpr std::string_view loginAccessCannotSetUpMessage =
      "Login-window access can't be set up here.";
  static constexpr std::string_view noDeviceName = "the device";
  static constexpr std::string_view separateScreenFallbackText =
      "A separate screen couldn't be made here, so the device shows this computer's own screen.";
  // The names the system's power tools show for the two assertions.
  static constexpr std::string_view keepAwakeReason =
      "Tamberlyn Host keeps this computer reachable for your iPad and iPhone";
  static constexpr std::string_view sessionAwakeReason =
      "An iPad or iPhone is connected through Tamberlyn";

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

  // The permission repair's progress. Two values are equal when both are `failed` with equal
  // texts, or both the same case without a text.
  struct AccessFix {
    enum class State { failed, idle, working, askedAgain };
    State state = State::idle;
    std::string message; // only for `failed`
    friend bool operator==(const AccessFix&, const AccessFix&) = default;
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
    // Where files from devices land; without it incoming files are refused.
    std::optional<std::filesystem::path> downloadsFolder;
    // Makes each session's sound datagram listener (computer-to-device key, device-to-computer
    // key); without it the computer's sound travels in the stream.
    std::function<std::shared_ptr<SoundListener>(SecretBytes, SecretBytes)> makeSoundListener;
    // The screen-reading and input permissions; absent: both read as not allowed.
    std::shared_ptr<PrivacyPermissions> permissions;
    // Opening the app at login; absent: the switch stays off.
    std::shared_ptr<LoginItem> loginItem;
    // Shows the system's privacy settings at a page ("Privacy_Accessibility"...), or its login
    // items; absent where the system has no such page.
    std::function<void(std::string_view anchor)> openPrivacySettings;
    std::function<void()> openLoginItemsSettings;
    // Where blocking work runs (the permission resets); absent: a thread of its own each time.
    std::shared_ptr<Executor> backgroundQueue;
    // Where the windows' own requests to services run (playback for "Hear the mic here", the
    // permission requests, the login item), one at a time in the order asked: apart from the
    // administrator work, which may wait minutes for a password. Absent: the background queue.
    std::shared_ptr<Executor> actionQueue;
    // --- uninstall ---
    // What the uninstall takes away besides the services above.
    UninstallParts uninstall;
  };

  // Defaults keys of the host's settings.
  static constexpr std::string_view displayModeKey = "displayMode";
  static constexpr std::string_view shareClipboardKey = "shareClipboard";
  static constexpr std::string_view monitorKey = "monitor";
  static constexpr std::string_view keepMacAwakeKey = "keepMacAwake";
  static constexpr std::string_view allowRestartKey = "allowRestartFromDevices";
  static constexpr std::string_view askedForPermissionsKey = "askedForPermissions";
  static constexpr std::string_view cameraChangedNoteKey = "cameraChangedNote";
  static constexpr std::string_view cameraReopenRetriedKey = "cameraReopenRetried";

  // The component operations' texts.
  static constexpr std::string_view installingMicrophoneText = "Installing Tamberlyn Microphone…";
  static constexpr std::string_view microphoneInstallCancelledText =
      "Installation was cancelled. Choose Install again when you're ready; it asks for an "
      "administrator password once.";
  static constexpr std::string_view microphoneReadyText =
      "Tamberlyn Microphone is ready. Choose it as the microphone in Meet, Zoom or Teams.";
  static constexpr std::string_view microphoneNotLoadedText =
      "Installed, but the sound server hasn't loaded it yet. Restart the sound server if it "
      "doesn't appear.";
  static constexpr std::string_view microphoneRemovedText = "Tamberlyn Microphone was removed.";
  static constexpr std::string_view installingCameraText = "Installing Tamberlyn Camera…";
  static constexpr std::string_view cameraNeedsSignedHostText =
      "This Host version can use the installed camera, but camera installation and repair need a "
      "compatible signed Host.";
  static constexpr std::string_view cameraUpdatedNote =
      "Tamberlyn Camera was updated. Meeting apps that were open (Chrome, Zoom, Teams) need to be "
      "reopened to see it.";
  static constexpr std::string_view cameraInstalledNote =
      "Tamberlyn Camera is installed. Meeting apps that were open (Chrome, Zoom, Teams) need to be "
      "reopened to see it.";
  static constexpr std::string_view monitorMicrophoneFailedText =
      "The device's mic can't play here: the sound server didn't start playback. Check the "
      "computer's sound output, then switch it on again.";
  static constexpr std::string_view reopensAfterSessionSuffix =
      " Tamberlyn Host reopens itself when this session ends.";
  // The component operations' waits.
  static constexpr Duration microphoneSettleDelay = std::chrono::seconds(2);
  static constexpr Duration reopenAfterSessionDelay = std::chrono::seconds(5);
  static constexpr Duration cameraRetryDelay = std::chrono::seconds(8);
  static constexpr double relaunchAfterCameraChange = 5;
  static constexpr double relaunchAfterSession = 1;
  static constexpr double relaunchForInvisibleCamera = 2;

  // Builds the controller and starts it: paired devices loaded, listener keys published,
  // housekeeping timer running. Call on the main queue.
  static std::shared_ptr<HostController> create(Setup setup);
  // The process's one controller, made on the main queue by the first call that brings a setup
  // and kept for the life of the process; later calls return it (nothing before it is made).
  static std::shared_ptr<HostController> shared(const std::function<Setup()>& makeSetup = {});
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // --- published state ---
  Observable<std::string> listenerStatus{std::string(startingText)};
  // Whether devices can find this computer by browsing (a DNS-SD daemon takes the
  // advertisement); read at start and by the housekeeping.
  Observable<bool> discoverable{true};
  Observable<std::optional<ActiveSessionSummary>> activeSession;
  Observable<std::optional<StreamQuality>> quality;
  Observable<std::optional<FileNote>> fileNote;
  // Why the active session's screen is not the one the settings ask for (a separate screen that
  // could not be made); nothing otherwise.
  Observable<std::optional<std::string>> displayNote;
  Observable<bool> meetingOnMac{false};
  // The note of the last clipboard transfer; it never quotes the content.
  Observable<std::optional<std::string>> lastClipboardEvent;
  // Settings, read once at construction; each setter writes its value back.
  Observable<SessionDisplayMode> displayMode{SessionDisplayMode::main};
  Observable<bool> shareClipboard{true};
  Observable<std::string> monitor;
  Observable<bool> keepMacAwake{true};
  Observable<bool> allowRestart{false};
  Observable<std::optional<std::string>> restartProblem;
  // Permissions as last read, and their repair.
  Observable<bool> screenRecordingAllowed{false};
  Observable<bool> accessibilityAllowed{false};
  Observable<AccessFix> accessFix;
  // Play the device's microphone on the computer; off at every launch, never stored. Follows a
  // press at once; goes back off when playback did not start.
  Observable<bool> monitorMicrophone{false};
  // While playback is being started or stopped off the main queue.
  Observable<bool> monitorMicrophoneBusy{false};
  // Why playing it here did not start; cleared by the next attempt and by switching it off.
  Observable<std::optional<std::string>> monitorMicrophoneProblem;
  Observable<std::vector<DisplayManager::Monitor>> monitors;
  // Follows a press at once; goes back when the login item could not be changed.
  Observable<bool> openAtLogin{false};
  // While the login item is being changed off the main queue.
  Observable<bool> openAtLoginBusy{false};
  // The virtual camera and microphone components.
  Observable<bool> microphoneInstalled{false};
  Observable<bool> microphoneOutdated{false};
  Observable<bool> cameraInstalled{false};
  Observable<CameraExtensionPending> cameraPending{CameraExtensionPending::none};
  Observable<std::optional<std::string>> deviceMessage;
  // What `deviceMessage` speaks of; set before the message, so a reader of the message finds it.
  Observable<DeviceMessageSource> deviceMessageSource;
  // Why the camera cannot reach meeting apps now, as the components' reading found it; nothing
  // when it can or was never set up.
  Observable<std::optional<std::string>> cameraProblem;
  Observable<std::optional<UninstallState>> uninstallState;
  // Login-window access: the installed copy's version (absent: not set up) and the last result.
  Observable<std::optional<std::string>> loginAccessBuild;
  Observable<std::optional<std::string>> loginAccessMessage;
  Observable<bool> loginAccessBusy{false};
  // Whether the installed login-window copy differs from this app; asked off the main queue (it
  // hashes both bundles) whenever `loginAccessBuild` changes, false while nothing is installed.
  Observable<bool> loginAccessCopyDiffers{false};

  PairedDevices& paired() { return *paired_; }
  HostListener& listener() { return *listener_; }
  const HostIdentity& identity() const { return identity_; }
  std::size_t sessionCount() const { return sessions_.size(); }
  std::optional<Uuid> activeSessionID() const { return activeSessionID_; }
  bool fileVaultOn() const { return fileVaultOn_; }
  HostTrustMode trustMode() const { return trustMode_; }
  // Whether the app may install and repair the camera here.
  bool canInstallSystemExtensions() const {
    return services_.virtualDevices && services_.virtualDevices->canInstallSystemExtensions();
  }
  bool askedOnEarlierLaunch() const { return askedOnEarlierLaunch_; }
  // The display-sleep assertion of the active session and the idle-sleep one of keepMacAwake, as
  // last heard from the action queue that takes and releases them; 0 when none is held.
  PowerAssertions::AssertionID awakeAssertion() const { return awakeAssertion_; }
  PowerAssertions::AssertionID macAwakeAssertion() const { return macAwakeAssertion_; }
  std::size_t pendingHelperRestarts() const { return pendingHelperRestarts_.size(); }
  // Absent without the desktop services they need.
  const std::shared_ptr<PointerForwarding>& pointerForwarding() const { return pointer_; }
  const std::shared_ptr<ClipboardForwarding>& clipboardForwarding() const { return clipboard_; }

  // --- operations (main queue) ---
  // A connection whose TLS handshake is done; `opening` is what was already said on it (absent
  // when nothing was), `reserved` whether it holds one of the session slots already.
  void accept(std::shared_ptr<FramedConnection> link, std::optional<HostSession::Opening> opening,
              bool reserved);
  void prepareNextConnection();
  void handle(HostSession::Event event, const Uuid& sessionID);
  // The session's device becomes the one at the computer: the feeds, routing and tickers start.
  void activate(const Uuid& sessionID, const HostSession::Event::Activated& e);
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
  // The computer woke: the journal writes what it holds.
  void didWake();
  // The virtual camera devices changed.
  void cameraDevicesChanged();
  // Re-reads both permissions and journals the ones that changed.
  void refreshPermissions();
  // Re-reads the components' state, the login item and the monitors.
  void refreshComponentStatus();
  // Both of the above for the periodic housekeeping and a window's showing: the permissions, the
  // components and the login item are read on the background queue (the sound server, the
  // camera service and the desktop's bus may be slow to answer, or never do) and published on
  // the main queue. One reading at a time; a request while one is out is answered by it.
  // Without a background queue it reads here.
  // `then`, when given, runs on the main queue once a reading that began after this call was
  // published (a request while one is out makes one more reading after it).
  void refreshInBackground(std::function<void(HostController&)> then = {});
  // A window's showing: the reading above, and the monitors where they can only be read on the
  // main queue (the window's own display server answers them).
  void refreshForWindow();
  // How many of the app's windows are on screen. The housekeeping runs only while one is, or
  // while the paired devices could not be read (it retries them).
  void setWindowsShown(int count);
  // Component operations. Each reports through `deviceMessage`; the administrator work runs off
  // the main queue, one operation at a time (another asked meanwhile is ignored).
  void installVirtualMicrophone();
  void removeVirtualMicrophone();
  void installVirtualCamera();
  // The launch check: a saved camera note, the one-time relaunch for an invisible camera and the
  // silent activation that lets a newer camera replace the active one.
  void restoreVirtualDevicesAtLaunch();
  // The camera activator, made on first use; absent without the system's requests.
  std::shared_ptr<CameraExtensionActivator> cameraActivator();
  bool componentOperationRunning() const { return componentBusy_; }
  bool reopenWhenIdle() const { return reopenWhenIdle_; }
  // Mutes the computer's speakers exactly while the active session carries its sound to the
  // device and the device's microphone is not played here.
  void applySpeakerRouting();
  // Starts or stops playback off the main queue; presses are carried out in order, and the last
  // one decides what the switch shows.
  void setMonitorMicrophone(bool monitor);
  // Ends the active session with busy "The Mac ended the session.".
  void disconnect();
  // Queues the regular files among `urls` on the active session.
  void sendFiles(std::vector<std::filesystem::path> urls);
  // Puts `text` on the desktop's clipboard off the main queue; nothing without one.
  void copyText(std::string text);
  // The input row's "Allow": as `requestScreenRecording`, for input control.
  void requestAccessibility();
  // Resets the missing permissions' stored entries and asks again, off the main queue.
  void fixAccess();
  // Changes the login item off the main queue; the switch follows the press, and goes back and
  // says why when the change failed.
  void setOpenAtLogin(bool enabled);
  // Sends the paired devices to the helper's access file when login-window access is set up;
  // with `refreshComponent`, also asks the helper to refresh an installed copy that differs.
  void syncLoginWindowAccess(bool refreshComponent);
  // Asks, off the main queue, whether a restart may happen unattended, and publishes the answer
  // as `restartProblem`.
  void checkRestartAutomation();
  // Why this build cannot manage login-window access; nothing when it can.
  std::optional<std::string> loginAccessCompatibilityNote() const;
  // Sets login-window access up (or again, over an older copy) off the main queue and publishes
  // the outcome; ignored while a set-up or removal is running.
  void installLoginWindowAccess();
  // Removes login-window access off the main queue and publishes the outcome.
  void removeLoginWindowAccess();
  // Carries out a device's restart request (1.5 s after it was accepted).
  void handleRestartRequest(std::optional<SecretBytes> password, const Uuid& sessionID);
  // Quit: stops listening, ends every session with busy "The Mac ended the session." and calls
  // `done` once those messages were sent or `quitGrace` passed, whichever comes first.
  void applicationWillTerminate(std::function<void()> done);

  // The note shown for a file event.
  static FileNote noteFor(const HostSession::FileEvent& event);

  // --- uninstall ---
  // Takes away everything the host added, step by step through `uninstallState`; once per
  // process (a second call, also after a finished run, does nothing).
  void uninstall();
  // --- what the dashboard and the session card read beside the published state ---
  // The display manager (whether a virtual display is up, the physical monitors); may be absent.
  const std::shared_ptr<DisplayManager>& displayManager() const { return services_.displayManager; }
  // The desktop's clipboard, where the pairing code is copied; absent without a desktop.
  const std::shared_ptr<Pasteboard>& pasteboard() const { return desktop_.pasteboard; }
  // --- First run and the permissions card ---
  // The screen row's "Allow": records that the user was asked (before asking, so a crash in the
  // system's prompt still counts), asks the system off the main queue, opens its privacy page
  // when that exists and the answer is no, then re-reads both permissions.
  void requestScreenRecording();
  // "Reopen Tamberlyn Host": quits, and the app starts again after `seconds`.
  void reopen(double seconds) { relaunch(seconds); }

private:
  // What the refreshes read, apart from publishing it.
  struct StatusReading {
    bool screen = false;
    bool control = false;
    bool components = false; // whether the devices below were read
    bool microphone = false;
    bool microphoneOutdated = false;
    bool camera = false;
    CameraExtensionPending cameraPending = CameraExtensionPending::none;
    std::optional<std::string> cameraProblem;
    std::optional<bool> openAtLogin;
    // Read only where the display system answers on any queue.
    std::optional<std::vector<DisplayManager::Monitor>> monitors;
  };
  // What an action hands back to the main queue.
  using ActionDone = std::function<void(HostController&)>;
  // Runs `work` on the action queue and what it returns on the main queue, in the order asked;
  // `work` must not throw. Without any queue both run here.
  void runAction(std::function<ActionDone()> work);
  void requestPermission(PrivacyPermissions::Service service, std::string anchor);
  void finishMonitorMicrophone(std::uint64_t request, bool wanted, bool playing);
  void startHousekeeping();
  void publishPermissions(bool screen, bool control);
  // Publishes a component message with what it speaks of; an empty text clears the message.
  void tell(DeviceMessageSubject subject, std::optional<std::string> text, bool failed = false);
  void publishComponents(const StatusReading& reading);
  // Re-reads what is installed; after every set-up, removal and update attempt.
  void refreshLoginAccessBuild();
  // Asks again whether the installed login-window copy differs; an answer to an older question
  // is dropped.
  void recheckLoginAccessCopy();
  void noteCameraChanged(bool updated);
  // Asks off the main queue whether the camera device is there and, when it is not, whether the
  // system's records have it enabled; `then` hears on the main queue.
  void
  readCameraInBackground(std::function<void(HostController&, bool present, bool enabled)> then);
  void activateCameraAtLaunch();
  void scheduleCameraReopenRetry(bool present, bool enabled);
  void startBackgroundReading();
  // A reading that sees what the caller just changed (an install, a grant, a new session).
  void refreshAfterChange() {
    refreshInBackground([](HostController&) {});
  }
  void reopenWhenSessionEnds();
  // Calls the quit's `done` once every session has closed and the speakers are restored.
  void finishQuitWhenReady();
  void relaunch(double seconds);
  // Runs `work` off the main queue and hands its error text (nothing on success) to `done` on
  // the main queue.
  void runComponentWork(std::function<void()> work,
                        std::function<void(HostController&, std::optional<std::string>)> done);
  explicit HostController(Setup setup);
  void start();
  PairedDevices::Hooks pairedHooks();
  void record(DiagnosticEvent event);
  void sessionEnded(const Uuid& sessionID);
  void readSettings();
  void startForwarding();
  void setSessionAwake(bool awake);
  void updateKeepAwakeAssertion();
  void reportRestartFailure(std::string message, const Uuid& sessionID);
  bool mayRestartFor(const Uuid& sessionID) const;
  std::shared_ptr<HostSession> activeSessionObject() const;

  const bool loginWindowAgent_;
  const std::shared_ptr<Executor> main_;
  const std::shared_ptr<Executor> network_;
  const std::function<std::shared_ptr<Executor>()> makeInputQueue_;
  // What the network queue needs to answer a connection the moment its handshake is done, before
  // the main queue has seen it: a key pair made ahead, and the session slots. Sessions and the
  // connections on their way to becoming one each hold a slot; none is given while access is
  // paused, so a connection the main queue refuses has heard nothing (but for access pausing
  // in between).
  struct Openings {
    // The next connection's key pair (network queue only).
    std::optional<ConnectionSecrets> spareSecrets;
    std::atomic<bool> paused{false};
    std::atomic<std::size_t> taken{0};
    bool take() {
      if (paused.load())
        return false;
      std::size_t now = taken.load();
      do {
        if (now >= maxSessions)
          return false;
      } while (!taken.compare_exchange_weak(now, now + 1));
      return true;
    }
    void give() { taken.fetch_sub(1); }
  };
  // The next session's input queue (main queue) and key pair (network queue, where connections
  // arrive and send their key share at once), made ahead at start and after each session:
  // starting a queue's thread and generating a key pair each take longer than the rest of
  // accepting a connection, and a device waits for the key share. Each serves one connection
  // only; a connection that finds none makes its own.
  std::shared_ptr<Executor> spareInputQueue_;
  const std::shared_ptr<Openings> openings_ = std::make_shared<Openings>();
  // Pauses the openings while the paired devices cannot be read.
  Subscription openingsPausedWatch_;
  const HostIdentity identity_;
  HostServices services_;
  std::shared_ptr<SettingsStore> settings_;
  Desktop desktop_;
  std::shared_ptr<PointerForwarding> pointer_;
  std::shared_ptr<ClipboardForwarding> clipboard_;
  std::shared_ptr<HostListener> listener_;
  std::shared_ptr<Advertiser> advertiser_;
  std::shared_ptr<PairedDevices> paired_;
  std::map<std::string, std::shared_ptr<HostSession>> sessions_; // by session id text
  std::optional<Uuid> activeSessionID_;
  // A session's events that arrived while its activation waited on the store, in order.
  std::map<std::string, std::vector<HostSession::Event>> heldEvents_;
  bool fileVaultOn_ = false;
  bool askedOnEarlierLaunch_ = false;
  std::optional<std::filesystem::path> downloadsFolder_;
  std::function<std::shared_ptr<SoundListener>(SecretBytes, SecretBytes)> makeSoundListener_;
  std::shared_ptr<PrivacyPermissions> permissions_;
  std::shared_ptr<LoginItem> loginItem_;
  std::function<void(std::string_view)> openPrivacySettings_;
  std::function<void()> openLoginItemsSettings_;
  std::shared_ptr<Executor> background_;
  std::shared_ptr<Executor> actions_;
  // The last "Hear the mic here" press and whether playback really runs (the speakers follow it).
  std::uint64_t monitorMicrophoneRequest_ = 0;
  bool microphonePlaying_ = false;
  // Counts the open-at-login presses: a reading begun before the last one is not published.
  std::uint64_t openAtLoginChanges_ = 0;
  int windowsShown_ = 0;
  HostTrustMode trustMode_ = HostTrustMode::unavailable;
  std::map<std::string, TimerHandle> restartTimers_; // by session id text
  PermissionChangeRecorder permissionRecorder_;
  PowerAssertions::AssertionID awakeAssertion_ = 0;
  PowerAssertions::AssertionID macAwakeAssertion_ = 0;
  // The session's display-sleep assertion as the action queue holds it.
  std::shared_ptr<PowerAssertions::AssertionID> sessionAwakeHeld_ =
      std::make_shared<PowerAssertions::AssertionID>(0);
  // The keep-awake assertion as the action queue holds it.
  std::shared_ptr<PowerAssertions::AssertionID> macAwakeHeld_ =
      std::make_shared<PowerAssertions::AssertionID>(0);
  std::map<std::string, std::shared_ptr<HelperCallCancellation>> pendingHelperRestarts_;
  Subscription loginAccessBuildWatch_;
  // Starts the housekeeping when the paired devices cannot be read, so that it retries them.
  Subscription trustProblemWatch_;
  std::uint64_t loginAccessCopyQuestion_ = 0;
  bool componentBusy_ = false;
  bool backgroundRefreshOut_ = false;
  bool refreshAgain_ = false;
  // Waiting for the reading out now, and for the next one.
  std::vector<std::function<void(HostController&)>> refreshWaiters_;
  std::vector<std::function<void(HostController&)>> nextRefreshWaiters_;
  bool reopenWhenIdle_ = false;
  std::shared_ptr<CameraExtensionActivator> cameraActivator_;
  // The component operations' delayed steps; each holds the controller weakly.
  std::vector<TimerHandle> componentTimers_;
  TimerHandle housekeeping_;
  TimerHandle quitTimer_;
  std::function<void()> quitDone_;
  // Whether the speakers' unmute and the default input's restore asked for at quit were carried
  // out.
  bool quitSpeakersSettled_ = true;
  bool quitMicrophoneSettled_ = true;
  // --- uninstall ---
  friend class UninstallSequence;
  UninstallParts uninstallParts_;
};

} // namespace tamberlyn
