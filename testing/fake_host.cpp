/*
 * Plays a host by publishing scripted state. The constructor first ties the dashboard's
 * invitation, device list and session to the simpler summaries, then lets the scenario name drive
 * the dashboard, the settings and the host's own observables. After that, state moves when a test
 * or a window calls a method: requests are counted, then answered on the calling thread from flags
 * such as grantsScreen or cameraInstallFails. Component news goes through tell(), and the Activity
 * model is built on first use from the stored scenario name.
 */
#include "testing/fake_host.h"

#include "host/activity/diagnostic_activity_model.h"
#include "host/components/systemd_camera_extension.h"
#include "host/core/user_actions.h"
#include "testing/fake_activity_journal.h"

#include <algorithm>
#include <array>

namespace tamberlyn {

// Picture and time are stored before the watcher runs, so a watcher that reads picture() or
// lastFrame() finds this frame and not the one before. The time comes from the fake clock, so a
// frame ages only as a test moves that clock.
void FakeCamera::deliver(std::shared_ptr<const Picture> picture) {
  picture_ = picture;
  lastFrame_ = clock_.monotonic();
  if (watcher_ && *watcher_)
    (*watcher_)(std::move(picture));
}

std::shared_ptr<void>
FakeCamera::watchPictures(std::function<void(std::shared_ptr<const Picture>)> arrived) {
  // One watcher at a time: a second call replaces the first. The replaced function's holder is
  // freed, so its old handle can no longer lock it, and dropping that handle leaves the new
  // watcher alone.
  watcher_ =
      std::make_shared<std::function<void(std::shared_ptr<const Picture>)>>(std::move(arrived));
  // The handle's pointer is null, so testing it as a bool gives false, yet the deleter still runs
  // when the last copy goes and empties the function. The weak pointer lets a handle outlive the
  // camera without touching freed memory.
  return std::shared_ptr<void>(nullptr, [watcher = std::weak_ptr(watcher_)](void*) {
    if (auto held = watcher.lock())
      *held = nullptr;
  });
}

// The watcher stays registered and isn't told, so a test that needs a redraw has to prompt it. The
// next deliver() reaches the same watcher.
void FakeCamera::clear() {
  picture_.reset();
  lastFrame_.reset();
}

std::vector<std::string_view> FakeHost::scenarios() {
  std::vector<std::string_view> all{
      "first-run", "paired", "connected", "camera-live", "camera-none", "session",
      "session-mic-failed", "session-screen-fallback", "paired-no-dns-sd", "pairing-another",
      "expired", "trust-problem", "trust-problem-working", "devices-saving",
      // --- Activity ---
      "activity", "activity-report", "activity-unsupported"};
  // --- First run ---
  all.insert(all.end(),
             {"onboarding-nothing-set", "onboarding-camera-approval", "onboarding-camera-failed",
              "onboarding-microphone-cancelled", "onboarding-login-refused", "onboarding-all-set",
              "permissions-repair", "permissions-repair-working", "permissions-repair-asked-again",
              "permissions-repair-failed", "permissions-other-wayland", "permissions-no-xtest",
              "onboarding-other-wayland", "onboarding-no-xtest"});
  // --- uninstall ---
  all.insert(all.end(), {"uninstall-running", "uninstall-notes", "uninstall-failed"});
  // --- Settings: Meeting Apps, Restart & Login and the update row ---
  const auto settings = FakeSettingsActionsHost::scenarios();
  // Only views are copied here. They point at string literals in the other class, so they stay
  // valid after this local vector is gone.
  all.insert(all.end(), settings.begin(), settings.end());
  // --- the settings pages ---
  all.insert(all.end(), {"settings-monitors", "settings-separate", "settings-no-virtual",
                         "settings-login-access", "settings-channel"});
  return all;
}

// Matches the whole name, case included. The constructor doesn't ask this itself, so a caller with
// a name from elsewhere checks it first.
bool FakeHost::knowsScenario(std::string_view name) {
  const auto known = scenarios();
  return std::find(known.begin(), known.end(), name) != known.end();
}

FakeHost::FakeHost(std::string_view scenario) {
  // Kept as an owned string, because activityModel() reads it after the constructor has returned,
  // when the caller's view may no longer be valid.
  activityScenario_ = scenario; // --- Activity ---
  // The older summaries follow the dashboard's state: the code, the count and the session.
  auto& dashboard = dashboard_;
  // The callbacks capture this and write to code_, paired_ and connected_. Those members and the
  // observed dashboard_ and settings_ are declared before dashboardSubscriptions_, so the
  // subscriptions are destroyed first; keep that order in the header.
  dashboardSubscriptions_.push_back(
      dashboard.invitation().observe([this](const std::optional<PairingInvitation>& invitation) {
        code_.set(invitation ? std::optional(invitation->manualCode()) : std::nullopt);
      }));
  dashboardSubscriptions_.push_back(dashboard.trustedDevices().observe(
      [this](const TrustedDeviceList& devices) { paired_.set(devices.size()); }));
  dashboardSubscriptions_.push_back(
      dashboard.activeSession().observe([this](const std::optional<ActiveSessionSummary>& session) {
        connected_.set(session ? std::optional(session->deviceName) : std::nullopt);
      }));
  // One display mode for the host, as the controller has: the settings and the dashboard read
  // the same (a set value that is already there tells nobody, so the two stop at once).
  dashboardSubscriptions_.push_back(settings_.displayMode().observe(
      [this](SessionDisplayMode mode) { dashboard_.displayMode().set(mode); }));
  dashboardSubscriptions_.push_back(dashboard.displayMode().observe(
      [this](SessionDisplayMode mode) { settings_.displayMode().set(mode); }));
  // Runs after the subscriptions are in place, so what the scenario changes in the dashboard also
  // reaches the code, the count and the connected name.
  dashboard.applyScenario(scenario);
  if (scenario == "paired-no-dns-sd") {
    // The dashboard gets the plain "paired" state; only discoverable_ sets this scenario apart.
    dashboard.applyScenario("paired");
    discoverable_.set(false);
  }
  // Paired devices behind the Meeting Apps, Restart & Login and update-row scenarios.
  if (settingsActions_.applyScenario(scenario))
    dashboard.applyScenario("paired");
  // --- the settings pages ---
  if (scenario.starts_with("settings-")) {
    dashboard.applyScenario("paired");
    settings_.applyScenario(scenario);
  }
  // --- First run ---
  if (scenario.starts_with("onboarding-") || scenario.starts_with("permissions-")) {
    // Comes last because it writes paired_ and code_ directly, over what the dashboard gave. A
    // later change to the dashboard's device list replaces that count with the list's size. The
    // return skips the camera and uninstall names, which can't match these prefixes.
    applyFirstRunScenario(scenario);
    return;
  }
  if (scenario == "camera-live")
    camera_.deliver(colourBarsPicture(640, 360));
  // --- uninstall ---
  using Step = UninstallStep;
  if (scenario == "uninstall-running")
    uninstall_.set(UninstallState{UninstallState::Running{
        Step::data,
        {Step::sessions, Step::camera, Step::systemParts, Step::startup, Step::permissions},
        {}}});
  // A finished result, not a running one: true with notes means the removal went through but left
  // something to tell. The failed scenario below passes false and puts its reason in the same
  // list.
  if (scenario == "uninstall-notes")
    uninstall_.set(UninstallState{
        HostUninstallResult{true,
                            {"Tamberlyn Camera has stopped and is deleted when you restart this "
                             "computer. Restart before "
                             "installing Tamberlyn Host again.",
                             "Open at login couldn’t be removed: Permission denied"}}});
  if (scenario == "uninstall-failed")
    uninstall_.set(UninstallState{HostUninstallResult{
        false, {"Local data couldn’t be cleared. Reopen Tamberlyn Host and retry Uninstall."}}});
}

void FakeHost::uninstall() {
  ++uninstallCalls;
  // A state that is already there is kept, so in the three uninstall scenarios a press only raises
  // the counter. Nothing here moves on from Running; a test sets the next state through
  // uninstallState().
  if (!uninstall_.get())
    uninstall_.set(UninstallState{UninstallState::Running{}});
}

// The code isn't set here. It reaches pairingCode() through the constructor's subscription once
// the dashboard publishes an invitation.
void FakeHost::startPairing() {
  dashboard_.openInvitation();
}

// Calls done before returning, so a caller must be ready for it to run inside this call. An empty
// function is accepted.
void FakeHost::applicationWillTerminate(std::function<void()> done) {
  ++terminations;
  if (done)
    done();
}

// --- First run ---
void FakeHost::applyFirstRunScenario(std::string_view scenario) {
  using Fix = HostController::AccessFix;
  // Both permissions stay true from their initialisers, so only the components, opening at login
  // and the device count need setting.
  if (scenario == "onboarding-all-set") {
    access = tamberlyn::desktopAccess(DesktopKind::x11, true, true, grantsPageCommand());
    paired_.set(2);
    cameraInstalled_.set(true);
    microphoneInstalled_.set(true);
    openAtLogin_.set(true);
    return;
  }
  // A Wayland desktop other than GNOME, and an X server without XTest: what cannot be shared
  // reads as unavailable, before and after the first run alike.
  const bool otherWayland = scenario.ends_with("-other-wayland");
  const bool noXTest = scenario.ends_with("-no-xtest");
  if (otherWayland || noXTest) {
    access = otherWayland ? tamberlyn::desktopAccess(DesktopKind::otherWayland, false, false)
                          : tamberlyn::desktopAccess(DesktopKind::x11, true, false);
    // X without XTest can still share the screen but not control, so "onboarding-no-xtest" gives
    // screen true and control false, while the other Wayland desktop gives false for both. The
    // grants flags follow the same values, so a later request can't allow what the desktop lacks.
    screen_.set(noXTest);
    control_.set(false);
    grantsScreen = noXTest;
    grantsAccessibility = false;
    askedEarlier = scenario.starts_with("permissions-");
    if (askedEarlier)
      paired_.set(1);
    return;
  }
  // The other scenarios play a desktop whose settings keep a grant per app and ask at once.
  access = tamberlyn::desktopAccess(DesktopKind::x11, true, true, grantsPageCommand());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Screen recording stays allowed in these scenarios; accessibility is missing and a request
  // won't grant it, which keeps the repair card up. Plain "permissions-repair" leaves fix_ at its
  // default.
  if (scenario.rfind("permissions-", 0) == 0) {
    paired_.set(1);
    askedEarlier = true;
    grantsAccessibility = false;
    control_.set(false);
    if (scenario == "permissions-repair-working")
      fix_.set(Fix{Fix::State::working, {}});
    else if (scenario == "permissions-repair-asked-again")
      fix_.set(Fix{Fix::State::askedAgain, {}});
    else if (scenario == "permissions-repair-failed")
      fix_.set(Fix{Fix::State::failed, std::string(UserActions::accessFixFailedMessage)});
    return;
  }
  // A computer where nothing is set up yet and the system does not grant at once.
  code_.set("K7Q-2MX-9TD");
  screen_.set(false);
  control_.set(false);
  grantsScreen = false;
  grantsAccessibility = false;
  // These flags change nothing until the matching button is pressed: each install or login method
  // reads its own flag and picks its ending from it.
  cameraAwaitsApproval = scenario == "onboarding-camera-approval";
  if (scenario == "onboarding-camera-failed") {
    // An earlier press failed already (the summary reads it), and the next one fails the same.
    cameraInstallFails = std::string(SystemdCameraExtension::startFailedText);
    tell(DeviceMessageSubject::camera, *cameraInstallFails, true);
  }
  microphonePromptCancelled = scenario == "onboarding-microphone-cancelled";
  loginItemNeedsApproval = scenario == "onboarding-login-refused";
}

void FakeHost::requestScreenRecording() {
  ++screenRequests;
  if (grantsScreen)
    screen_.set(true);
}

void FakeHost::requestAccessibility() {
  ++accessibilityRequests;
  if (grantsAccessibility)
    control_.set(true);
}

// Stays at working until a test sets an outcome through accessFix().
void FakeHost::fixAccess() {
  ++accessFixes;
  fix_.set(HostController::AccessFix{HostController::AccessFix::State::working, {}});
}

void FakeHost::tell(DeviceMessageSubject subject, std::string text, bool failed) {
  // The source goes first so that an observer woken by the new text reads the subject and failure
  // flag that belong to it, not those of the message before.
  messageSource_.set(DeviceMessageSource{subject, failed});
  deviceMessage_.set(std::move(text));
}

void FakeHost::setOpenAtLogin(bool enabled) {
  openAtLoginRequests.push_back(enabled);
  // Only turning it on can be refused; turning it off goes through even while approval is needed.
  // The request is recorded in both cases.
  if (enabled && loginItemNeedsApproval) {
    tell(DeviceMessageSubject::openAtLogin, std::string(UserActions::approveLoginItemMessage),
         true);
    openAtLogin_.set(false);
    return;
  }
  openAtLogin_.set(enabled);
}

// Observers see the installing text first, then one ending within the same call. Approval is
// checked before failure, and it leaves the installing text standing with cameraInstalled_
// unchanged until a test moves it on.
void FakeHost::installVirtualCamera() {
  ++cameraInstalls;
  tell(DeviceMessageSubject::camera, std::string(HostController::installingCameraText));
  if (cameraAwaitsApproval) {
    cameraPending_.set(CameraExtensionPending::awaitingApproval);
    return;
  }
  if (cameraInstallFails) {
    tell(DeviceMessageSubject::camera, *cameraInstallFails, true);
    return;
  }
  // The host watches the camera service: installed as soon as it runs.
  cameraInstalled_.set(true);
  tell(DeviceMessageSubject::camera, std::string(HostController::cameraInstalledNote));
}

void FakeHost::installVirtualMicrophone() {
  ++microphoneInstalls;
  tell(DeviceMessageSubject::microphone, std::string(HostController::installingMicrophoneText));
  // A cancelled prompt is reported as a failure and leaves microphoneInstalled_ as it was, so a
  // test can clear the flag and press again.
  if (microphonePromptCancelled) {
    tell(DeviceMessageSubject::microphone,
         std::string(HostController::microphoneInstallCancelledText), true);
    return;
  }
  microphoneInstalled_.set(true);
  tell(DeviceMessageSubject::microphone, std::string(HostController::microphoneReadyText));
}

std::shared_ptr<const Picture> colourBarsPicture(int width, int height) {
  // Limited-range Y, Cb, Cr of white, yellow, cyan, green, magenta, red, blue, black.
  static constexpr std::array<std::array<std::uint8_t, 3>, 8> bars{{{235, 128, 128},
                                                                    {210, 16, 146},
                                                                    {170, 166, 16},
                                                                    {145, 54, 34},
                                                                    {106, 202, 222},
                                                                    {81, 90, 240},
                                                                    {41, 240, 110},
                                                                    {16, 128, 128}}};
  auto picture = std::make_shared<Picture>(PixelFormat::i420, width, height);
  // Maps a column to one of eight equal bars. At width 640, x = 79 gives 632 / 640 = 0 and x = 80
  // gives 1; the last column, 639, gives 5112 / 640 = 7, so the index stays inside the table while
  // x is below w.
  auto bar = [&](int x, int w) { return bars[static_cast<std::size_t>(x * 8 / std::max(w, 1))]; };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture->plane(0)[y * picture->stride(0) + x] = bar(x, width)[0];
  // Chroma has half the columns and rows, rounded up so that an odd edge is covered: width 5 needs
  // 3. Passing cw to bar() keeps the edges aligned: at 640, a bar is 80 luma or 40 chroma samples
  // wide.
  const int cw = (width + 1) / 2;
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < cw; ++x) {
      picture->plane(1)[y * picture->stride(1) + x] = bar(x, cw)[1];
      picture->plane(2)[y * picture->stride(2) + x] = bar(x, cw)[2];
    }
  return picture;
}

// --- Activity ---
std::shared_ptr<DiagnosticActivityModel> FakeHost::activityModel() {
  // Built once, then shared, so every window sees the same rows and report state.
  if (activity_)
    return activity_;
  const auto failure = activityScenario_ == "activity-unsupported"
                           ? std::optional(DiagnosticJournalFailure::unsupportedBuild)
                           : std::nullopt;
  // A failing journal gets no rows, like the first run. The sample rows are dated from
  // activityNow, the same fixed time the queues' clock returns below, so ages don't depend on when
  // a test runs.
  auto rows = activityScenario_ == "first-run" || failure
                  ? DiagnosticEntries{}
                  : FakeActivityJournal::sampleRows(activityNow);
  auto journal = std::make_shared<FakeActivityJournal>(std::move(rows), failure);
  auto queue = std::make_shared<InlineQueue>();
  ActivityReportModel::Queues queues{queue, queue, [] { return activityNow; }};
  activity_ = DiagnosticActivityModel::create(
      journal, [](ByteView) { return true; }, queues);
  // The journal is loaded before the report is prepared, so "activity-report" starts from a model
  // that has been asked for its rows.
  activity_->load();
  if (activityScenario_ == "activity-report")
    activity_->reports().prepare(std::nullopt, std::nullopt, activityReportMetadata());
  return activity_;
}

DiagnosticReport::Metadata FakeHost::activityReportMetadata() {
  // Fixed values keep drawn reports the same from build to build. The version and build match
  // fakeVersion and fakeBuild in the settings fake; change them together.
  return DiagnosticReport::Metadata(DiagnosticReport::Metadata::Application::host,
                                    DiagnosticReport::Metadata::Platform::linuxOS,
                                    std::string("1.4.2"), std::string("1402"), {6, 1, 0});
}

} // namespace tamberlyn
