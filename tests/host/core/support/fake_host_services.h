#pragma once
// Recording fakes of every neighbouring service the host core calls, for tests that script what
// the services answer and check what the core asked of them. Each fake records under its own
// mutex (the core calls some services from several queues); take `lock()` to read its fields
// while other threads may still call it. Completions are delivered at once unless a test turns
// `autoComplete` off and delivers them itself.
#include "host/core/helper_call_cancellation.h"
#include "host/core/services/host_services.h"
#include "platform/sim/sim_system_extension_requests.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::fakes {

class Recorder {
public:
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

protected:
  mutable std::mutex mutex_;
};

// ---- Screen, input and media --------------------------------------------------------------

class FakeDisplayManager final : public DisplayManager, public Recorder {
public:
  struct PrepareCall {
    SessionDisplayMode mode;
    std::optional<std::string> monitorID;
    std::optional<ScreenSize> deviceScreen;
    std::int64_t frameRate;
    bool fill;
  };

  std::vector<Monitor> monitorList;
  PrepareResult nextResult = std::optional<PreparedDisplay>(PreparedDisplay{});
  bool autoComplete = true;
  std::vector<PrepareCall> prepareCalls;
  std::deque<std::function<void(PrepareResult)>> pending;
  int releaseMirroringCount = 0;
  int releaseVirtualDisplayCount = 0;
  bool virtualDisplay = false;
  // A separate screen cannot be made: the display given is the computer's own.
  bool virtualDisplayFails = false;

  std::vector<Monitor> monitors() const override;
  void prepareDisplay(SessionDisplayMode mode, std::optional<std::string> monitorID,
                      std::optional<ScreenSize> deviceScreen, std::int64_t frameRate, bool fill,
                      std::function<void(PrepareResult)> completion) override;
  void releaseMirroring() override;
  bool hasVirtualDisplay() const override;
  void releaseVirtualDisplay() override;
  // Delivers the oldest pending completion; false when none is pending.
  bool completeNext(PrepareResult result);
};

class FakeScreenStreamer final : public ScreenStreamer, public Recorder {
public:
  struct StartCall {
    std::int64_t maxSide;
    std::optional<DisplayID> display;
    std::int64_t maxFrameRate;
    bool showsCursor;
    std::optional<std::int64_t> firstBitRate; // what the adjuster answered
  };

  // What a start answers: nothing for success, else the failure's text.
  std::optional<std::string> startError;
  Configuration configuration{1280, 720, VideoCodec::hevc, std::nullopt};
  std::int64_t derivedBitRate = 20'000'000;
  std::vector<StartCall> startCalls;
  std::vector<std::int64_t> bitRates;
  std::vector<double> scales;
  std::vector<bool> holdings;
  int keyframeRequests = 0;
  int stopCount = 0;
  bool running = false;

  void setCallbacks(Callbacks callbacks) override;
  void start(std::int64_t maxSide, std::optional<DisplayID> display, std::int64_t maxFrameRate,
             bool showsCursor, BitRateAdjuster adjuster,
             std::function<void(std::optional<std::string>)> completion) override;
  void stop(std::function<void()> completion) override;
  std::int64_t maximumBitRate() const override;
  void setBitRate(std::int64_t bitRate) override;
  // Records the scale and makes a "new encoder": the configuration callback runs again.
  void setScale(double scale) override;
  void setHolding(bool holding) override;
  void requestKeyframe() override;

  // Triggers, as the capture queues would call them.
  void emitVideo(const VideoPacket& packet);
  void emitAudio(const AudioPacket& packet);
  void fireStop(const std::string& error);

private:
  Callbacks callbacks_;
};

// Makes FakeScreenStreamers and keeps every one it made; `prepare` scripts the next one.
class FakeScreenStreamerFactory : public Recorder {
public:
  std::vector<std::shared_ptr<FakeScreenStreamer>> made;
  std::function<void(FakeScreenStreamer&)> prepare;
  ScreenStreamerFactory factory();
};

class FakeInputInjector final : public InputInjector, public Recorder {
public:
  std::optional<DisplayID> displayID;
  std::vector<InputEvent> events;
  // How many events had come at each flush; events handed over one by one need none.
  std::vector<std::size_t> flushes;
  int releaseAllCount = 0;

  void setDisplayID(DisplayID display) override;
  void handle(const InputEvent& event) override;
  void handleInBatch(const InputEvent& event) override;
  void flush() override;
  void releaseAll() override;
};

class FakeInputInjectorFactory : public Recorder {
public:
  std::vector<std::shared_ptr<FakeInputInjector>> made;
  InputInjectorFactory factory();
};

class FakeMeetingDetector final : public MeetingDetector, public Recorder {
public:
  std::vector<bool> enabledHistory;
  void setOnChange(std::function<void(bool)> onChange) override;
  void setEnabled(bool enabled) override;
  void fireChange(bool meetingRuns);

private:
  std::function<void(bool)> onChange_;
};

class FakeTextInputMonitor final : public TextInputMonitor, public Recorder {
public:
  std::vector<DisplayID> starts;
  int stopCount = 0;
  bool running = false;
  void start(DisplayID display, Callback onChange) override;
  void stop() override;
  void fireFocus(const std::optional<TextInputFocus>& focus);

private:
  Callback onChange_;
};

class FakeMacSpeakers final : public MacSpeakers, public Recorder {
public:
  int restoreAfterLaunchCount = 0;
  std::vector<bool> wantsMuteHistory;
  int restoreCount = 0;
  int prepareForQuitCount = 0;
  void restoreAfterLaunch() override;
  void setWantsMute(bool wantsMute) override;
  void restore() override;
  void prepareForQuit() override;
};

class FakeMacMicrophone final : public MacMicrophone, public Recorder {
public:
  int restoreAfterLaunchCount = 0;
  std::vector<bool> wantsRemoteHistory;
  int reconcileCount = 0;
  void restoreAfterLaunch() override;
  void setWantsRemote(bool wantsRemote) override;
  void reconcile() override;
};

class FakeMicrophoneMonitor final : public MicrophoneMonitor, public Recorder {
public:
  std::vector<bool> enabledHistory;
  int fedCount = 0;
  // Playback that cannot start, as a sound server without an output gives.
  bool startFails = false;
  bool setEnabled(bool enabled) override;
  void feed(const AudioPacket& packet) override;
};

class FakeVirtualMicrophoneFeed final : public VirtualMicrophoneFeed, public Recorder {
public:
  int startCount = 0;
  int stopCount = 0;
  int writtenCount = 0;
  void start() override;
  void stop() override;
  void write(const AudioPacket& packet) override;
};

class FakeVirtualCameraFeed final : public VirtualCameraFeed, public Recorder {
public:
  int startCount = 0;
  int stopCount = 0;
  int fedCount = 0;
  void start() override;
  void stop() override;
  bool feed(const VideoPacket& packet) override;
};

// Keeps the real "only the current source clears" rule; `renderSucceeds` scripts failures.
class FakeCameraRenderer final : public SampleBufferLayerRenderer, public Recorder {
public:
  bool renderSucceeds = true;
  std::optional<Uuid> source;
  int renderCount = 0;
  int clearedCount = 0;
  bool render(const VideoPacket& packet, const Uuid& from) override;
  bool clear(const Uuid& from) override;
};

// ---- Privileged helper and login window -----------------------------------------------------

class FakeLoginAccessService final : public LoginAccessService, public Recorder {
public:
  std::optional<std::string> version;
  std::vector<std::string> watchdogs;
  std::vector<InputEvent> loggedInputs;
  std::optional<std::string> userName;
  std::optional<std::string> installedVersion() const override;
  void startWatchdog(std::weak_ptr<Executor> queue, std::string name) override;
  void logLoginWindowInput(const InputEvent& event) override;
  std::optional<std::string> lastUserName() const override;
};

class FakePowerAssertions final : public PowerAssertions, public Recorder {
public:
  bool refuses = false;
  std::map<AssertionID, Kind> held;
  std::vector<Kind> taken;
  std::vector<AssertionID> released;
  int userActivityCount = 0;
  std::optional<AssertionID> take(Kind kind, std::string_view reason) override;
  void release(AssertionID assertion) override;
  void declareUserActivity() override;

private:
  AssertionID next_ = 1;
};

class FakeFileVaultState final : public FileVaultState, public Recorder {
public:
  bool on = false;
  int queryCount = 0;
  bool isOn() override;
};

class FakePrivilegedHelper final : public PrivilegedHelper, public Recorder {
public:
  struct RestartCall {
    bool withPassword;
    std::shared_ptr<HelperCallCancellation> cancellation;
  };

  bool installed = false;
  bool differs = false;
  // What the helper answers each call: nothing for success, else its failure's text (the call
  // then ends unconfirmed).
  std::optional<std::string> result;
  bool autoComplete = true;
  std::vector<LoginAccess::AccessFile> replacedFiles;
  // The sentences syncs answered themselves with, having nothing to send.
  std::vector<std::string> selfReplies;
  int updateCount = 0;
  std::vector<RestartCall> restarts;
  int cancelledRestarts = 0;
  std::deque<Completion> pending;

  bool loginAccessInstalled() const override;
  bool installedCopyDiffers() const override;
  void replaceAccessFile(AccessFileSource source, Authorization authorized,
                         Completion completion) override;
  void updateInstalledCopy(Authorization authorized, Completion completion) override;
  // Binds to the cancellation like the real call; a cancelled call completes notSent(cancelled).
  void restart(std::optional<SecretBytes> password,
               std::shared_ptr<HelperCallCancellation> cancellation, Authorization authorized,
               Completion completion) override;
  // Answers the oldest pending call as the helper would: nothing acknowledges it, a text leaves
  // it unconfirmed.
  bool completeNext(std::optional<std::string> error);
  static HelperCallResult resultFor(const std::optional<std::string>& error);

private:
  void finish(Completion completion);
};

class FakeSystemRestart final : public SystemRestart, public Recorder {
public:
  std::optional<std::string> result;
  int count = 0;
  void restartThroughLoginWindow(SystemRestart::Completion completion) override;
  // What the session manager answers; asked `permissionAsks` times.
  std::optional<std::string> permission = "yes";
  int permissionAsks = 0;
  std::optional<std::string> restartPermission() override {
    ++permissionAsks;
    return permission;
  }
};

class FakeScreenSharingClient final : public ScreenSharingClient, public Recorder {
public:
  struct Pointer {
    double x, y;
    std::uint8_t buttons;
  };
  struct Scroll {
    double x, y;
    bool up;
  };
  std::uint16_t port = 0;
  std::optional<std::string> connectError;
  // When set, `connect` keeps its completion in `heldCompletion` instead of calling it.
  bool holdCompletion = false;
  std::function<void(std::optional<std::string>)> heldCompletion;
  std::vector<std::string> usernames;
  std::vector<std::size_t> passwordSizes;
  int closeCount = 0;
  std::vector<std::pair<std::uint32_t, bool>> keys;
  std::vector<Pointer> pointers;
  std::vector<Scroll> scrolls;

  void connect(std::string username, SecretBytes password,
               std::function<void(std::optional<std::string>)> completion) override;
  void close() override;
  void key(std::uint32_t keysym, bool down) override;
  void pointer(double x, double y, std::uint8_t buttons) override;
  void scroll(double x, double y, bool up) override;
};

class FakeScreenSharingClientFactory : public Recorder {
public:
  std::vector<std::shared_ptr<FakeScreenSharingClient>> made;
  std::function<void(FakeScreenSharingClient&)> prepare;
  ScreenSharingClientFactory factory();
};

// ---- Activity journal -------------------------------------------------------------------------

class FakeJournal final : public DiagnosticRecorder, public Recorder {
public:
  std::vector<DiagnosticEvent> events;
  int flushCount = 0;
  bool record(const DiagnosticEvent& event) override;
  void flush(std::function<void()> completion) override;
};

// ---- Installation, components and updates ----------------------------------------------------

class FakeUpdater final : public Updater, public Recorder {
public:
  int startCount = 0;
  std::vector<bool> inUseHistory;
  void start() override;
  void setInUse(bool inUse) override;
};

class FakeVirtualDeviceInstaller final : public VirtualDeviceInstaller, public Recorder {
public:
  std::optional<std::uint32_t> microphoneID;
  bool needsUpdate = false;
  std::optional<std::string> cameraID;
  // Why the camera cannot reach meeting apps (the system's reading), or nothing.
  std::optional<std::string> cameraProblem;
  bool canInstall = true;
  bool extensionEnabled = false;
  CameraExtensionPending pending = CameraExtensionPending::none;
  // What an install or removal throws (as InstallError::scriptFailed); nothing: success.
  std::optional<std::string> installError;
  std::optional<std::string> removeError;
  // The device id an install leaves present (the sound server loaded it), or none.
  std::optional<std::uint32_t> microphoneAfterInstall = 7;
  int installCount = 0;
  int removeCount = 0;

  std::optional<std::uint32_t> microphoneDeviceID() const override;
  bool microphoneNeedsUpdate() const override;
  std::optional<std::string> cameraDeviceID() const override;
  std::optional<std::string> cameraUnavailableReason() const override;
  bool canInstallSystemExtensions() const override;
  bool cameraExtensionEnabled() const override;
  CameraExtensionPending cameraExtensionPending() const override;
  void installMicrophone() override;
  void removeMicrophone() override;
  // --- uninstall ---
  std::optional<std::string> removalScript = std::string("remove the microphone");
  int removedByScript = 0;
  std::optional<std::string> microphoneRemovalScript() const override;
  void microphoneRemovedByScript() override;
};

// ---- The bundle ------------------------------------------------------------------------------

// One of every fake, and the HostServices bundle that hands them to the core.
struct FakeHostServices {
  std::shared_ptr<FakeDisplayManager> displayManager = std::make_shared<FakeDisplayManager>();
  std::shared_ptr<FakeScreenStreamerFactory> streamers =
      std::make_shared<FakeScreenStreamerFactory>();
  std::shared_ptr<FakeInputInjectorFactory> injectors =
      std::make_shared<FakeInputInjectorFactory>();
  std::shared_ptr<FakeMeetingDetector> meetingDetector = std::make_shared<FakeMeetingDetector>();
  std::shared_ptr<FakeTextInputMonitor> textInputMonitor = std::make_shared<FakeTextInputMonitor>();
  std::shared_ptr<FakeMacSpeakers> speakers = std::make_shared<FakeMacSpeakers>();
  std::shared_ptr<FakeMacMicrophone> microphone = std::make_shared<FakeMacMicrophone>();
  std::shared_ptr<FakeMicrophoneMonitor> microphoneMonitor =
      std::make_shared<FakeMicrophoneMonitor>();
  std::shared_ptr<FakeVirtualMicrophoneFeed> virtualMicrophone =
      std::make_shared<FakeVirtualMicrophoneFeed>();
  std::shared_ptr<FakeVirtualCameraFeed> virtualCamera = std::make_shared<FakeVirtualCameraFeed>();
  std::shared_ptr<FakeCameraRenderer> cameraRenderer = std::make_shared<FakeCameraRenderer>();

  // What the access file reader answers.
  std::optional<LoginAccess::AccessFile> accessFile;
  int accessFileReads = 0;
  std::shared_ptr<FakeLoginAccessService> loginAccess = std::make_shared<FakeLoginAccessService>();
  std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
  std::shared_ptr<FakeFileVaultState> fileVault = std::make_shared<FakeFileVaultState>();
  std::shared_ptr<FakePrivilegedHelper> helper = std::make_shared<FakePrivilegedHelper>();
  std::shared_ptr<FakeSystemRestart> systemRestart = std::make_shared<FakeSystemRestart>();
  std::shared_ptr<FakeScreenSharingClientFactory> screenSharing =
      std::make_shared<FakeScreenSharingClientFactory>();

  std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();

  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakeVirtualDeviceInstaller> virtualDevices =
      std::make_shared<FakeVirtualDeviceInstaller>();
  std::shared_ptr<SimSystemExtensionRequests> systemExtensions =
      std::make_shared<SimSystemExtensionRequests>();
  bool hasTeam = true;
  int extensionSettingsOpened = 0;
  // Every relaunch asked for, by its delay in seconds.
  std::vector<double> relaunches;

  // The bundle for the app role; `loginWindowVariant` leaves out what the agent does not have
  // (journal, camera and microphone feeds, camera preview). The bundle refers to this object,
  // which must outlive it.
  HostServices services(bool loginWindowVariant = false);
};

} // namespace tamberlyn::fakes
