/*
 * Records what the host core asks of its services and answers from fields the test sets. A typical
 * method takes its fake's mutex, notes the call, copies out the answer or callback, and runs the
 * callback only after unlocking: std::mutex is not recursive, and a callback may well call the
 * same fake again. Held completions wait in a queue or field until the test delivers them. The
 * factories keep a pointer to each object they hand out, so the test can inspect what the core is
 * using, and services() ties all the fakes into one bundle.
 */
#include "tests/host/core/support/fake_host_services.h"

namespace tamberlyn::fakes {

// ---- Screen, input and media --------------------------------------------------------------

std::vector<DisplayManager::Monitor> FakeDisplayManager::monitors() const {
  std::lock_guard guard(mutex_);
  return monitorList;
}

// The call is recorded whether or not it is answered now. With autoComplete off, the completion
// joins the end of pending, and neither nextResult nor virtualDisplay is used. completeNext() does
// not touch virtualDisplay either, so a test that holds completions sets that flag itself when it
// matters.
void FakeDisplayManager::prepareDisplay(SessionDisplayMode mode,
                                        std::optional<std::string> monitorID,
                                        std::optional<ScreenSize> deviceScreen,
                                        std::int64_t frameRate, bool fill,
                                        std::function<void(PrepareResult)> completion) {
  PrepareResult result;
  {
    std::lock_guard guard(mutex_);
    prepareCalls.push_back({mode, std::move(monitorID), deviceScreen, frameRate, fill});
    if (!autoComplete) {
      pending.push_back(std::move(completion));
      return;
    }
    result = nextResult;
    // This only raises the flag. Preparing in another mode leaves an earlier virtual display in
    // place until releaseVirtualDisplay().
    if (mode == SessionDisplayMode::separate && !virtualDisplayFails)
      virtualDisplay = true;
  }
  completion(std::move(result));
}

// Delivers in arrival order: with calls A and B pending, the first result goes to A and the next
// to B. The entry leaves the queue before it runs, so a completion that prepares again queues
// behind B and is not delivered by this same call.
bool FakeDisplayManager::completeNext(PrepareResult result) {
  std::function<void(PrepareResult)> completion;
  {
    std::lock_guard guard(mutex_);
    if (pending.empty())
      return false;
    completion = std::move(pending.front());
    pending.pop_front();
  }
  completion(std::move(result));
  return true;
}

void FakeDisplayManager::releaseMirroring() {
  std::lock_guard guard(mutex_);
  ++releaseMirroringCount;
}

bool FakeDisplayManager::hasVirtualDisplay() const {
  std::lock_guard guard(mutex_);
  return virtualDisplay;
}

// Counts each request, even with no display to release: two calls in a row give a count of 2.
void FakeDisplayManager::releaseVirtualDisplay() {
  std::lock_guard guard(mutex_);
  ++releaseVirtualDisplayCount;
  virtualDisplay = false;
}

// Replaces the whole set. The triggers copy their callback when they fire, so a new set applies
// from the next trigger on.
void FakeScreenStreamer::setCallbacks(Callbacks callbacks) {
  std::lock_guard guard(mutex_);
  callbacks_ = std::move(callbacks);
}

// On success the order is adjuster, configuration callback, then completion with no error. When
// startError is set, the call is still recorded, but running keeps its value, the adjuster and
// configuration callback are skipped, and the completion gets the error text.
void FakeScreenStreamer::start(std::int64_t maxSide, std::optional<DisplayID> display,
                               std::int64_t maxFrameRate, bool showsCursor,
                               BitRateAdjuster adjuster,
                               std::function<void(std::optional<std::string>)> completion) {
  std::optional<std::string> error;
  Configuration made;
  std::function<void(const Configuration&)> onConfiguration;
  {
    std::lock_guard guard(mutex_);
    // The bit rate is not known yet; it stays empty if the start fails or no adjuster was given.
    startCalls.push_back({maxSide, display, maxFrameRate, showsCursor, std::nullopt});
    error = startError;
    if (!error) {
      running = true;
      made = configuration;
      // Only this copy gets the display; the test's configuration stays as it was set.
      made.displayID = display;
      onConfiguration = callbacks_.configuration;
    }
  }
  if (!error) {
    if (adjuster) {
      // Runs without the mutex, so the adjuster may query the streamer. With the default of
      // 20'000'000, an adjuster that caps at 8'000'000 leaves 8'000'000 in firstBitRate.
      const auto first = adjuster(derivedBitRate);
      std::lock_guard guard(mutex_);
      startCalls.back().firstBitRate = first;
    }
    if (onConfiguration)
      onConfiguration(made);
  }
  if (completion)
    completion(error);
}

// The streamer already counts as stopped when the completion runs, and the mutex is free, so the
// completion may start it again.
void FakeScreenStreamer::stop(std::function<void()> completion) {
  {
    std::lock_guard guard(mutex_);
    ++stopCount;
    running = false;
  }
  // As a real streamer does: the completion always runs, so a caller must never pass an empty
  // one.
  completion();
}

// Stays at derivedBitRate whatever setBitRate() records.
std::int64_t FakeScreenStreamer::maximumBitRate() const {
  std::lock_guard guard(mutex_);
  return derivedBitRate;
}

void FakeScreenStreamer::setBitRate(std::int64_t bitRate) {
  std::lock_guard guard(mutex_);
  bitRates.push_back(bitRate);
}

// The scale is recorded even while stopped, but the configuration callback runs only while
// running. The reported size is not scaled: 0.5 on the default 1280 by 720 still reports 1280 by
// 720.
void FakeScreenStreamer::setScale(double scale) {
  std::function<void(const Configuration&)> onConfiguration;
  Configuration made;
  {
    std::lock_guard guard(mutex_);
    scales.push_back(scale);
    if (!running)
      return;
    made = configuration;
    onConfiguration = callbacks_.configuration;
  }
  if (onConfiguration)
    onConfiguration(made);
}

void FakeScreenStreamer::setHolding(bool holding) {
  std::lock_guard guard(mutex_);
  holdings.push_back(holding);
}

void FakeScreenStreamer::requestKeyframe() {
  std::lock_guard guard(mutex_);
  ++keyframeRequests;
}

// Does not look at running, so a test can deliver a packet before a start or late, after a stop.
void FakeScreenStreamer::emitVideo(const VideoPacket& packet) {
  std::function<void(const VideoPacket&)> video;
  {
    std::lock_guard guard(mutex_);
    video = callbacks_.video;
  }
  if (video)
    video(packet);
}

void FakeScreenStreamer::emitAudio(const AudioPacket& packet) {
  std::function<void(const AudioPacket&)> audio;
  {
    std::lock_guard guard(mutex_);
    audio = callbacks_.audio;
  }
  if (audio)
    audio(packet);
}

// Clears running before the callback, so a handler sees the stream as ended. stopCount is left
// alone, which tells a failure of the stream from a stop the core asked for.
void FakeScreenStreamer::fireStop(const std::string& error) {
  std::function<void(const std::string&)> stopped;
  {
    std::lock_guard guard(mutex_);
    running = false;
    stopped = callbacks_.stopped;
  }
  if (stopped)
    stopped(error);
}

// The returned function holds a plain pointer to this factory, which must outlive it. prepare is
// not cleared after use, so it runs for each streamer made until the test replaces it.
ScreenStreamerFactory FakeScreenStreamerFactory::factory() {
  return [this] {
    auto streamer = std::make_shared<FakeScreenStreamer>();
    std::function<void(FakeScreenStreamer&)> script;
    {
      std::lock_guard guard(mutex_);
      made.push_back(streamer);
      script = prepare;
    }
    // Runs before the core receives the streamer, so a startError set here already applies to its
    // first start. The factory's mutex is free by then, so the script may read made under lock().
    if (script)
      script(*streamer);
    return std::shared_ptr<ScreenStreamer>(streamer);
  };
}

void FakeInputInjector::setDisplayID(DisplayID display) {
  std::lock_guard guard(mutex_);
  displayID = display;
}

void FakeInputInjector::handle(const InputEvent& event) {
  std::lock_guard guard(mutex_);
  events.push_back(event);
}

// Goes into the same list as handle(), so events keeps the overall order; batching shows only
// through flushes.
void FakeInputInjector::handleInBatch(const InputEvent& event) {
  std::lock_guard guard(mutex_);
  events.push_back(event);
}

// Stores the running total, not the batch size: three events, a flush, two more and a flush give 3
// and 5.
void FakeInputInjector::flush() {
  std::lock_guard guard(mutex_);
  flushes.push_back(events.size());
}

void FakeInputInjector::releaseAll() {
  std::lock_guard guard(mutex_);
  ++releaseAllCount;
}

// Each injector is listed in made before the core gets it. The returned function points back to
// this factory, which must outlive it.
InputInjectorFactory FakeInputInjectorFactory::factory() {
  return [this] {
    auto injector = std::make_shared<FakeInputInjector>();
    std::lock_guard guard(mutex_);
    made.push_back(injector);
    return std::shared_ptr<InputInjector>(injector);
  };
}

void FakeMeetingDetector::setOnChange(std::function<void(bool)> onChange) {
  std::lock_guard guard(mutex_);
  onChange_ = std::move(onChange);
}

void FakeMeetingDetector::setEnabled(bool enabled) {
  std::lock_guard guard(mutex_);
  enabledHistory.push_back(enabled);
}

// Fires whatever setEnabled() last recorded, so a test can also send a change while detection is
// off.
void FakeMeetingDetector::fireChange(bool meetingRuns) {
  std::function<void(bool)> onChange;
  {
    std::lock_guard guard(mutex_);
    onChange = onChange_;
  }
  if (onChange)
    onChange(meetingRuns);
}

// A second start without a stop replaces the callback, and later focus changes go to the new one
// only.
void FakeTextInputMonitor::start(DisplayID display, Callback onChange) {
  std::lock_guard guard(mutex_);
  starts.push_back(display);
  running = true;
  onChange_ = std::move(onChange);
}

// Dropping the callback makes a later fireFocus() do nothing, and also frees whatever the callback
// captured.
void FakeTextInputMonitor::stop() {
  std::lock_guard guard(mutex_);
  ++stopCount;
  running = false;
  onChange_ = nullptr;
}

void FakeTextInputMonitor::fireFocus(const std::optional<TextInputFocus>& focus) {
  Callback onChange;
  {
    std::lock_guard guard(mutex_);
    onChange = onChange_;
  }
  if (onChange)
    onChange(focus);
}

void FakeMacSpeakers::restoreAfterLaunch() {
  std::lock_guard guard(mutex_);
  ++restoreAfterLaunchCount;
}
// Keeps repeats, so a test can tell one request from several with the same value: true, true,
// false leaves three entries.
void FakeMacSpeakers::setWantsMute(bool wantsMute) {
  std::lock_guard guard(mutex_);
  wantsMuteHistory.push_back(wantsMute);
}
void FakeMacSpeakers::restore() {
  std::lock_guard guard(mutex_);
  ++restoreCount;
}
void FakeMacSpeakers::prepareForQuit() {
  std::lock_guard guard(mutex_);
  ++prepareForQuitCount;
}

void FakeMacMicrophone::restoreAfterLaunch() {
  std::lock_guard guard(mutex_);
  ++restoreAfterLaunchCount;
}
void FakeMacMicrophone::setWantsRemote(bool wantsRemote) {
  std::lock_guard guard(mutex_);
  wantsRemoteHistory.push_back(wantsRemote);
}
void FakeMacMicrophone::reconcile() {
  std::lock_guard guard(mutex_);
  ++reconcileCount;
}

// True means playback started. Turning the monitor off also answers false, so false is a failure
// only when enabled was true.
bool FakeMicrophoneMonitor::setEnabled(bool enabled) {
  std::lock_guard guard(mutex_);
  enabledHistory.push_back(enabled);
  return enabled && !startFails;
}
// Counts packets whether or not the monitor was enabled.
void FakeMicrophoneMonitor::feed(const AudioPacket&) {
  std::lock_guard guard(mutex_);
  ++fedCount;
}

void FakeVirtualMicrophoneFeed::start() {
  std::lock_guard guard(mutex_);
  ++startCount;
}
void FakeVirtualMicrophoneFeed::stop() {
  std::lock_guard guard(mutex_);
  ++stopCount;
}
void FakeVirtualMicrophoneFeed::write(const AudioPacket&) {
  std::lock_guard guard(mutex_);
  ++writtenCount;
}

void FakeVirtualCameraFeed::start() {
  std::lock_guard guard(mutex_);
  ++startCount;
}
void FakeVirtualCameraFeed::stop() {
  std::lock_guard guard(mutex_);
  ++stopCount;
}
// Answers false for each packet, so fedCount counts what was handed over, not what was accepted.
bool FakeVirtualCameraFeed::feed(const VideoPacket&) {
  std::lock_guard guard(mutex_);
  ++fedCount;
  return false;
}

// The sender becomes the current source even when renderSucceeds is false, so it can still clear
// afterwards.
bool FakeCameraRenderer::render(const VideoPacket&, const Uuid& from) {
  std::lock_guard guard(mutex_);
  ++renderCount;
  source = from;
  return renderSucceeds;
}

// If A renders and then B, clear(A) answers false and B stays. clear(B) then answers true, and a
// second clear(B) answers false because no source is left.
bool FakeCameraRenderer::clear(const Uuid& from) {
  std::lock_guard guard(mutex_);
  if (source != from)
    return false;
  source.reset();
  ++clearedCount;
  return true;
}

// ---- Privileged helper and login window -----------------------------------------------------

std::optional<std::string> FakeLoginAccessService::installedVersion() const {
  std::lock_guard guard(mutex_);
  return version;
}
// Keeps only the name; the executor is not stored and nothing is watched.
void FakeLoginAccessService::startWatchdog(std::weak_ptr<Executor>, std::string name) {
  std::lock_guard guard(mutex_);
  watchdogs.push_back(std::move(name));
}
void FakeLoginAccessService::logLoginWindowInput(const InputEvent& event) {
  std::lock_guard guard(mutex_);
  loggedInputs.push_back(event);
}
std::optional<std::string> FakeLoginAccessService::lastUserName() const {
  std::lock_guard guard(mutex_);
  return userName;
}

// A refused request still appears in taken but uses up no ID. Successful ones get 1, 2, 3 and so
// on, and an ID is not given out again after its release.
std::optional<PowerAssertions::AssertionID> FakePowerAssertions::take(Kind kind, std::string_view) {
  std::lock_guard guard(mutex_);
  taken.push_back(kind);
  if (refuses)
    return std::nullopt;
  const auto id = next_++;
  held.emplace(id, kind);
  return id;
}
// An ID that is not held is still recorded, so a double release shows as two entries in released,
// while held lists what is still outstanding.
void FakePowerAssertions::release(AssertionID assertion) {
  std::lock_guard guard(mutex_);
  released.push_back(assertion);
  held.erase(assertion);
}
void FakePowerAssertions::declareUserActivity() {
  std::lock_guard guard(mutex_);
  ++userActivityCount;
}

// Counting the queries lets a test see whether the core asked again or reused an earlier answer.
bool FakeFileVaultState::isOn() {
  std::lock_guard guard(mutex_);
  ++queryCount;
  return on;
}

bool FakePrivilegedHelper::loginAccessInstalled() const {
  std::lock_guard guard(mutex_);
  return installed;
}
bool FakePrivilegedHelper::installedCopyDiffers() const {
  std::lock_guard guard(mutex_);
  return differs;
}

// Only the presence of a text matters here; the text itself does not reach the caller.
HelperCallResult FakePrivilegedHelper::resultFor(const std::optional<std::string>& error) {
  return error ? HelperCallResult::unconfirmed(HelperCallFailure::reportedFailure)
               : HelperCallResult::acknowledged();
}

// The common last step of the calls that pass their checks. When the completion is held, result is
// not consulted; the error later given to completeNext() decides the outcome.
void FakePrivilegedHelper::finish(Completion completion) {
  std::optional<std::string> answer;
  {
    std::lock_guard guard(mutex_);
    if (!autoComplete) {
      pending.push_back(std::move(completion));
      return;
    }
    answer = result;
  }
  if (completion)
    completion(resultFor(answer));
}

// Authorization comes first, so a refused call does not run the source at all. An empty
// authorization counts as permission.
void FakePrivilegedHelper::replaceAccessFile(AccessFileSource source, Authorization authorized,
                                             Completion completion) {
  if (authorized && !authorized()) {
    if (completion)
      completion(HelperCallResult::notSent(HelperCallFailure::cancelled));
    return;
  }
  auto body = source();
  // The source answered with a sentence instead of file bytes. The call ends here at once, even
  // with autoComplete off, so it does not appear in pending.
  if (auto* text = std::get_if<std::string>(&body)) {
    {
      std::lock_guard guard(mutex_);
      selfReplies.push_back(*text);
    }
    if (completion)
      completion(HelperCallResult::unconfirmed(HelperCallFailure::reportedFailure));
    return;
  }
  const auto& bytes = std::get<Bytes>(body);
  // Decoding what the core would send lets tests compare fields instead of raw bytes. The view
  // borrows from body, which must stay alive during the call.
  auto file = LoginAccess::decodeAccessFile(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  {
    // Bytes that do not decode add nothing to replacedFiles, while the call still gets its usual
    // answer.
    std::lock_guard guard(mutex_);
    if (file)
      replacedFiles.push_back(std::move(*file));
  }
  finish(std::move(completion));
}

// updateCount covers authorized updates only; a refused one completes as cancelled without being
// counted.
void FakePrivilegedHelper::updateInstalledCopy(Authorization authorized, Completion completion) {
  if (authorized && !authorized()) {
    if (completion)
      completion(HelperCallResult::notSent(HelperCallFailure::cancelled));
    return;
  }
  {
    std::lock_guard guard(mutex_);
    ++updateCount;
  }
  finish(std::move(completion));
}

// Checks the cancellation first and the authorization second. Each call is recorded before either
// check, so restarts also includes those that went no further. Of the password, only whether one
// was given is kept.
void FakePrivilegedHelper::restart(std::optional<SecretBytes> password,
                                   std::shared_ptr<HelperCallCancellation> cancellation,
                                   Authorization authorized, Completion completion) {
  {
    std::lock_guard guard(mutex_);
    restarts.push_back({password.has_value(), cancellation});
  }
  // A call whose session already ended is cancelled before it starts.
  if (cancellation && !cancellation->bind([this] {
        // Only counts. A completion already held in pending stays there until completeNext()
        // delivers it.
        std::lock_guard guard(mutex_);
        ++cancelledRestarts;
      })) {
    {
      // A refused bind ends the call here: the authorization is not asked, and nothing is added to
      // pending.
      std::lock_guard guard(mutex_);
      ++cancelledRestarts;
    }
    if (completion)
      completion(HelperCallResult::notSent(HelperCallFailure::cancelled));
    return;
  }
  // Gives the caller the same cancelled result as a refused bind but leaves cancelledRestarts
  // alone, so a test can tell the two apart.
  if (authorized && !authorized()) {
    if (completion)
      completion(HelperCallResult::notSent(HelperCallFailure::cancelled));
    return;
  }
  finish(std::move(completion));
}

// File replacements, updates and restarts share one queue, so this answers whichever came first.
// An entry with an empty completion still uses up its turn and returns true.
bool FakePrivilegedHelper::completeNext(std::optional<std::string> error) {
  Completion completion;
  {
    std::lock_guard guard(mutex_);
    if (pending.empty())
      return false;
    completion = std::move(pending.front());
    pending.pop_front();
  }
  if (completion)
    completion(resultFor(error));
  return true;
}

// Has no way to hold the answer: the completion, if given, runs before this returns.
void FakeSystemRestart::restartThroughLoginWindow(SystemRestart::Completion completion) {
  std::optional<std::string> answer;
  {
    std::lock_guard guard(mutex_);
    ++count;
    answer = result;
  }
  if (completion)
    completion(answer);
}

// Only the password's length is kept, so tests can check that one was passed on without storing
// it.
void FakeScreenSharingClient::connect(std::string username, SecretBytes password,
                                      std::function<void(std::optional<std::string>)> completion) {
  std::optional<std::string> answer;
  {
    std::lock_guard guard(mutex_);
    usernames.push_back(std::move(username));
    passwordSizes.push_back(password.size());
    answer = connectError;
    // connectError is not used for a held call; the test invokes heldCompletion with the answer it
    // wants. There is a single slot, so another held connect replaces the earlier completion.
    if (holdCompletion) {
      heldCompletion = std::move(completion);
      return;
    }
  }
  if (completion)
    completion(answer);
}
// Only counts; a held completion is neither called nor dropped.
void FakeScreenSharingClient::close() {
  std::lock_guard guard(mutex_);
  ++closeCount;
}
void FakeScreenSharingClient::key(std::uint32_t keysym, bool down) {
  std::lock_guard guard(mutex_);
  keys.emplace_back(keysym, down);
}
void FakeScreenSharingClient::pointer(double x, double y, std::uint8_t buttons) {
  std::lock_guard guard(mutex_);
  pointers.push_back({x, y, buttons});
}
void FakeScreenSharingClient::scroll(double x, double y, bool up) {
  std::lock_guard guard(mutex_);
  scrolls.push_back({x, y, up});
}

// The returned function points to this factory, which must outlive it. As with the streamers,
// prepare stays in force for later clients.
ScreenSharingClientFactory FakeScreenSharingClientFactory::factory() {
  return [this](std::uint16_t port) {
    auto client = std::make_shared<FakeScreenSharingClient>();
    // Set before the script runs, so prepare can choose its behaviour by port.
    client->port = port;
    std::function<void(FakeScreenSharingClient&)> script;
    {
      std::lock_guard guard(mutex_);
      made.push_back(client);
      script = prepare;
    }
    if (script)
      script(*client);
    return std::shared_ptr<ScreenSharingClient>(client);
  };
}

// ---- Activity journal -------------------------------------------------------------------------

bool FakeJournal::record(const DiagnosticEvent& event) {
  // The event is copied, so a test can read it after the caller's own is gone.
  std::lock_guard guard(mutex_);
  events.push_back(event);
  return true;
}

// Completes before returning, since events are already stored when record() returns.
void FakeJournal::flush(std::function<void()> completion) {
  {
    std::lock_guard guard(mutex_);
    ++flushCount;
  }
  if (completion)
    completion();
}

// ---- Installation, components and updates ----------------------------------------------------

void FakeUpdater::start() {
  std::lock_guard guard(mutex_);
  ++startCount;
}
// Keeps the sequence of values, so a test can check the transitions and not just the last state.
void FakeUpdater::setInUse(bool inUse) {
  std::lock_guard guard(mutex_);
  inUseHistory.push_back(inUse);
}

// Reads the field that installMicrophone() and removeMicrophone() change, so the core sees their
// effect on its next query.
std::optional<std::uint32_t> FakeVirtualDeviceInstaller::microphoneDeviceID() const {
  std::lock_guard guard(mutex_);
  return microphoneID;
}
bool FakeVirtualDeviceInstaller::microphoneNeedsUpdate() const {
  std::lock_guard guard(mutex_);
  return needsUpdate;
}
std::optional<std::string> FakeVirtualDeviceInstaller::cameraDeviceID() const {
  std::lock_guard guard(mutex_);
  return cameraID;
}

std::optional<std::string> FakeVirtualDeviceInstaller::cameraUnavailableReason() const {
  std::lock_guard guard(mutex_);
  return cameraProblem;
}

bool FakeVirtualDeviceInstaller::canInstallSystemExtensions() const {
  std::lock_guard guard(mutex_);
  return canInstall;
}
bool FakeVirtualDeviceInstaller::cameraExtensionEnabled() const {
  std::lock_guard guard(mutex_);
  return extensionEnabled;
}
CameraExtensionPending FakeVirtualDeviceInstaller::cameraExtensionPending() const {
  std::lock_guard guard(mutex_);
  return pending;
}
// --- uninstall ---
std::optional<std::string> FakeVirtualDeviceInstaller::microphoneRemovalScript() const {
  std::lock_guard guard(mutex_);
  return removalScript;
}
// Only counts; microphoneID stays set until the test clears it or removeMicrophone() succeeds.
void FakeVirtualDeviceInstaller::microphoneRemovedByScript() {
  std::lock_guard guard(mutex_);
  ++removedByScript;
}
// The attempt is counted before a failure can throw, so installCount includes failed ones. A
// failure leaves microphoneID as it was; a success sets it to microphoneAfterInstall, 7 by
// default. Leaving that empty plays an install after which no device shows up.
void FakeVirtualDeviceInstaller::installMicrophone() {
  std::lock_guard guard(mutex_);
  ++installCount;
  if (installError)
    throw InstallError(InstallError::Kind::scriptFailed, *installError);
  microphoneID = microphoneAfterInstall;
}
// Follows the same order as the install: counted first, and the device ID goes only if nothing is
// thrown.
void FakeVirtualDeviceInstaller::removeMicrophone() {
  std::lock_guard guard(mutex_);
  ++removeCount;
  if (removeError)
    throw InstallError(InstallError::Kind::scriptFailed, *removeError);
  microphoneID.reset();
}

// ---- The bundle ------------------------------------------------------------------------------

HostServices FakeHostServices::services(bool loginWindowVariant) {
  HostServices bundle;
  bundle.displayManager = displayManager;
  bundle.makeScreenStreamer = streamers->factory();
  bundle.makeInputInjector = injectors->factory();
  bundle.meetingDetector = meetingDetector;
  bundle.textInputMonitor = textInputMonitor;
  bundle.speakers = speakers;
  bundle.microphone = microphone;
  bundle.microphoneMonitor = microphoneMonitor;
  // accessFile is read at each call, so a test can change it after the bundle is built and the
  // next read sees the new value.
  bundle.readAccessFile = [this] {
    ++accessFileReads;
    return accessFile;
  };
  bundle.loginAccess = loginAccess;
  bundle.power = power;
  bundle.fileVault = fileVault;
  bundle.helper = helper;
  bundle.systemRestart = systemRestart;
  bundle.makeScreenSharingClient = screenSharing->factory();
  bundle.updater = updater;
  bundle.virtualDevices = virtualDevices;
  bundle.systemExtensions = systemExtensions;
  // Also looked up at call time, so changing hasTeam affects a bundle already handed out.
  bundle.hasTeamIdentifier = [this] { return hasTeam; };
  bundle.openExtensionSettings = [this] { ++extensionSettingsOpened; };
  // Nothing is relaunched; the delay is only noted and the test process carries on.
  bundle.relaunch = [this](double seconds) { relaunches.push_back(seconds); };
  // In the login window variant these fakes still exist here but are not handed over, so what they
  // record stays empty.
  if (!loginWindowVariant) {
    bundle.virtualMicrophone = virtualMicrophone;
    bundle.virtualCamera = virtualCamera;
    bundle.cameraRenderer = cameraRenderer;
    bundle.journal = journal;
  }
  return bundle;
}

} // namespace tamberlyn::fakes
