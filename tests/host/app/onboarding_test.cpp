// The first-run onboarding's rules as one table over steps and host states, and its flow over a
// scripted host: each action at most once per showing, the startup switch, the summary.
#include "host/app/shell/onboarding.h"
#include "testing/fake_host.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Onboarding::Control;
using Onboarding::HostState;
using Onboarding::StatusKind;
using Onboarding::Step;

TEST(OnboardingModelTest, StepsDotsAndContinueFollowTheStepList) {
  // Labels count from 1 and include the intro and the last page, so the five setup steps are 2 to
  // 6.
  EXPECT_EQ(Onboarding::progressLabel(Step::intro), "Step 1 of 7");
  EXPECT_EQ(Onboarding::progressLabel(Step::done), "Step 7 of 7");
  Step step = Step::intro;
  std::vector<std::string_view> walked;
  // The name is taken after the step forward, so the list leaves out the intro and ends with
  // "done". The loop ends only because next() gets there.
  while (step != Step::done) {
    step = Onboarding::next(step);
    walked.push_back(Onboarding::name(step));
  }
  EXPECT_EQ(walked, (std::vector<std::string_view>{"screen", "control", "camera", "microphone",
                                                   "startup", "done"}));
  // The last step is its own successor, so going on from it stays put.
  EXPECT_EQ(Onboarding::next(Step::done), Step::done);
  EXPECT_EQ(Onboarding::stepNamed("camera"), Step::camera);
  // An unknown name gives an empty result, not a default step.
  EXPECT_FALSE(Onboarding::stepNamed("welcome"));
}

TEST(OnboardingModelTest, SetupPageOverStepsAndStates) {
  struct Case {
    const char* what;
    Step step;
    HostState state;
    // The steps already acted on in this showing. They turn an open step from "off" to "working",
    // or let a failure show.
    std::set<Step> asked;
    StatusKind kind;
    std::string_view label;
    Control control;
    bool enabled; // of the action button
    // Whether the page offers the repair. This is apart from `enabled`, and in the rows below the
    // two don't occur together.
    bool fix;
    std::optional<std::string> note;
  };
  HostState none;
  HostState bothAllowed;
  bothAllowed.screenRecordingAllowed = bothAllowed.accessibilityAllowed = true;
  HostState earlierScreenOnly;
  earlierScreenOnly.askedOnEarlierLaunch = true;
  earlierScreenOnly.screenRecordingAllowed = true;
  HostState earlierNothing;
  earlierNothing.askedOnEarlierLaunch = true;
  HostState earlierBoth = bothAllowed;
  earlierBoth.askedOnEarlierLaunch = true;
  // Built on a state with both permissions missing after an earlier launch, so the camera rows
  // also show that this leaves the camera page alone.
  HostState approval = earlierNothing;
  approval.cameraPending = CameraExtensionPending::awaitingApproval;
  approval.deviceMessage = "Installing Tamberlyn Camera…";
  HostState restart;
  restart.cameraPending = CameraExtensionPending::removalAfterRestart;
  HostState cancelled;
  cancelled.deviceMessage =
      "Installation was cancelled. Choose Install again when you're ready; it asks for an "
      "administrator password once.";
  // The source says which component the message is about and whether it failed. Without it a
  // message is mere progress, like the "Installing" text above.
  cancelled.messageSource = {DeviceMessageSubject::microphone, true};
  HostState cameraFailed;
  cameraFailed.deviceMessage = "The camera service couldn't be started.";
  cameraFailed.messageSource = {DeviceMessageSubject::camera, true};
  HostState installed;
  // The login switch is set here too, so the same state serves the "startup on" row.
  installed.cameraInstalled = installed.microphoneInstalled = installed.openAtLogin = true;
  // A message without a failed source, left over after success: the installed camera's page must
  // not show it as a note.
  installed.deviceMessage = "Tamberlyn Microphone is ready.";
  const std::string screenWaiting =
      "Switch on Tamberlyn Host under Screen sharing in the page that opened. This page follows "
      "by itself.";
  const std::string controlWaiting =
      "Switch on Tamberlyn Host under Input control in the page that opened. This page follows "
      "by itself.";
  const std::string approvalNote =
      "Tamberlyn Camera is waiting for your approval. Allow it when this desktop asks for your "
      "password, then press Install again.";
  const std::string restartNote =
      "Restart this computer once to finish removing the previous Tamberlyn Camera, then press "
      "Install. The old camera goes away only when the computer restarts.";
  // The rows fix an order for the status. A step that is done reads as good, asked or not. Next
  // comes its own failure, if it was asked: cameraFailed gives "Didn't install" after asking but
  // "Not installed" before. Then an asked step is working, and what is left is off.
  const std::vector<Case> cases{
      {"screen, nothing yet",
       Step::screen,
       none,
       {},
       StatusKind::off,
       "Not allowed yet",
       Control::actionButton,
       true,
       false,
       std::nullopt},
      {"screen, asked",
       Step::screen,
       none,
       {Step::screen},
       StatusKind::working,
       "Waiting for your answer…",
       Control::actionButton,
       false,
       false,
       screenWaiting},
      {"control, asked",
       Step::control,
       none,
       {Step::control},
       StatusKind::working,
       "Waiting for your answer…",
       Control::actionButton,
       false,
       false,
       controlWaiting},
      {"screen, allowed after asking: no note, no action",
       Step::screen,
       bothAllowed,
       {Step::screen},
       StatusKind::good,
       "Allowed",
       Control::openSettings,
       false,
       false,
       std::nullopt},
      {"earlier launch, screen there: its page is done",
       Step::screen,
       earlierScreenOnly,
       {},
       StatusKind::good,
       "Allowed",
       Control::openSettings,
       false,
       false,
       std::nullopt},
      {"earlier launch, control missing: fix",
       Step::control,
       earlierScreenOnly,
       {},
       StatusKind::off,
       "Not allowed yet",
       Control::actionButton,
       false,
       true,
       std::nullopt},
      {"earlier launch, both missing: fix on screen too",
       Step::screen,
       earlierNothing,
       {},
       StatusKind::off,
       "Not allowed yet",
       Control::actionButton,
       false,
       true,
       std::nullopt},
      {"fixing replaces the waiting note",
       Step::screen,
       earlierNothing,
       {Step::screen},
       StatusKind::working,
       "Waiting for your answer…",
       Control::actionButton,
       false,
       true,
       std::nullopt},
      {"earlier launch, both allowed: no fix",
       Step::control,
       earlierBoth,
       {},
       StatusKind::good,
       "Allowed",
       Control::openSettings,
       false,
       false,
       std::nullopt},
      {"camera never fixes",
       Step::camera,
       earlierNothing,
       {},
       StatusKind::off,
       "Not installed",
       Control::actionButton,
       true,
       false,
       std::nullopt},
      {"camera asked, awaiting approval",
       Step::camera,
       approval,
       {Step::camera},
       StatusKind::working,
       "Adding…",
       Control::actionButton,
       false,
       false,
       approvalNote},
      {"camera approval note only once asked",
       Step::camera,
       approval,
       {},
       StatusKind::off,
       "Not installed",
       Control::actionButton,
       true,
       false,
       std::nullopt},
      {"camera, old one goes at restart",
       Step::camera,
       restart,
       {Step::camera},
       StatusKind::working,
       "Adding…",
       Control::actionButton,
       false,
       false,
       restartNote},
      {"camera asked, no message yet",
       Step::camera,
       none,
       {Step::camera},
       StatusKind::working,
       "Adding…",
       Control::actionButton,
       false,
       false,
       std::nullopt},
      {"microphone cancelled: the spinner ends in an error and Install is offered again",
       Step::microphone,
       cancelled,
       {Step::microphone},
       StatusKind::failed,
       "Didn't install",
       Control::actionButton,
       true,
       false,
       *cancelled.deviceMessage},
      {"camera failed: an error, not Adding…",
       Step::camera,
       cameraFailed,
       {Step::camera},
       StatusKind::failed,
       "Didn't install",
       Control::actionButton,
       true,
       false,
       *cameraFailed.deviceMessage},
      {"the microphone's failure is not the camera's",
       Step::camera,
       cancelled,
       {Step::camera},
       StatusKind::working,
       "Adding…",
       Control::actionButton,
       false,
       false,
       *cancelled.deviceMessage},
      {"a failure from before this showing is not shown",
       Step::camera,
       cameraFailed,
       {},
       StatusKind::off,
       "Not installed",
       Control::actionButton,
       true,
       false,
       std::nullopt},
      {"camera installed, asked: check mark, no note",
       Step::camera,
       installed,
       {Step::camera},
       StatusKind::good,
       "Installed",
       Control::checkmark,
       false,
       false,
       std::nullopt},
      {"microphone installed",
       Step::microphone,
       installed,
       {},
       StatusKind::good,
       "Installed",
       Control::checkmark,
       false,
       false,
       std::nullopt},
      {"startup off",
       Step::startup,
       none,
       {},
       StatusKind::off,
       "Off",
       Control::toggle,
       false,
       false,
       std::nullopt},
      {"startup refused: adding, no note",
       Step::startup,
       cancelled,
       {Step::startup},
       StatusKind::working,
       "Adding…",
       Control::toggle,
       false,
       false,
       std::nullopt},
      {"startup on",
       Step::startup,
       installed,
       {Step::startup},
       StatusKind::good,
       "On",
       Control::toggle,
       false,
       false,
       std::nullopt},
  };
  // These pages play a desktop whose settings keep a grant per app: the one where asking,
  // "Open Settings…" and the repair mean something (the others are in the desktop buttons' test).
  const auto grants = desktopAccess(DesktopKind::x11, true, true, {"/usr/bin/desktop-settings"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows are const and leave `access` unset, so a copy gets it here.
    auto state = c.state;
    state.access = grants;
    // The page is worked out from these three arguments alone, so a row needs no host and no flow.
    const auto page = Onboarding::setupPage(c.step, state, c.asked);
    EXPECT_EQ(page.kind, c.kind);
    EXPECT_EQ(page.statusLabel, c.label);
    EXPECT_EQ(page.control, c.control);
    // On only for an action that can start now: not asked yet, or asked and failed. With a
    // permission missing from an earlier launch it is off and `fix` is on instead. Pages whose
    // control is a toggle or a check mark have it off as well.
    EXPECT_EQ(page.buttonEnabled, c.enabled);
    // Goes by the page's own permission: after an earlier launch with screen allowed and control
    // missing, the screen page has no fix and the control page has one.
    EXPECT_EQ(page.fix, c.fix);
    // A note needs an asked step that isn't done, and a repair on offer suppresses it. For the
    // camera, a pending approval or restart has its own text, which wins over the device message:
    // `approval` carries both and shows the approval note.
    EXPECT_EQ(page.note, c.note);
  }
}

TEST(OnboardingModelTest, SetupPagesCarryTheirOwnTexts) {
  // Default state and nothing asked: symbol, tint, title and texts belong to the step and need
  // neither.
  const auto camera = Onboarding::setupPage(Step::camera, {}, {});
  EXPECT_EQ(camera.symbol, "video.fill");
  EXPECT_EQ(camera.tint, "moon");
  EXPECT_EQ(camera.buttonLabel, "Install");
  EXPECT_EQ(camera.message,
            "Adds Tamberlyn Camera, so Meet, Zoom or Teams on this computer can use "
            "your iPhone's or iPad's camera.");
  const auto control = Onboarding::setupPage(Step::control, {}, {});
  EXPECT_EQ(control.tint, "violet");
  EXPECT_EQ(control.anchor, "Privacy_Accessibility");
  EXPECT_EQ(control.buttonLabel, "Allow…");
  EXPECT_EQ(Onboarding::setupPage(Step::startup, {}, {}).title, "Always reachable");
  EXPECT_EQ(Onboarding::setupPage(Step::microphone, {}, {}).tint, "green");
}

TEST(OnboardingModelTest, SummaryReadsTheLiveStateAndTheDevices) {
  HostState state;
  auto nothing = Onboarding::summary(state);
  EXPECT_EQ(nothing.message, "Now pair your iPhone or iPad. Anything you skipped is in Settings.");
  EXPECT_EQ(nothing.finishButton, "Pair Your First Device");
  // One line per setup step, the intro and the last page left out.
  ASSERT_EQ(nothing.lines.size(), 5u);
  // An empty value is how the summary marks a skipped step.
  for (const auto& line : nothing.lines)
    EXPECT_FALSE(line.value) << line.label;

  // Allowed outside the onboarding still counts; nothing here looks at what was asked.
  state.accessibilityAllowed = true;
  state.openAtLogin = true;
  // One paired device is enough to drop the request to pair and to turn the button into "Done".
  state.pairedDevices = 1;
  const auto some = Onboarding::summary(state);
  EXPECT_EQ(some.message, "Anything you skipped is in Settings.");
  EXPECT_EQ(some.finishButton, "Done");
  // Label and value are compared as pairs, which fixes the order of the lines as well. The views
  // point into `some`, which lives to the end of the test.
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> lines;
  for (const auto& line : some.lines)
    lines.emplace_back(line.label, line.value);
  EXPECT_EQ(lines, (decltype(lines){{"Screen & sound", std::nullopt},
                                    {"Control", "Allowed"},
                                    {"Tamberlyn Camera", std::nullopt},
                                    {"Tamberlyn Microphone", std::nullopt},
                                    {"Open at login", "On"}}));

  // A failed install reads as a failure, not as skipped; the other component stays skipped.
  state.deviceMessage = "The camera service couldn't be started.";
  state.messageSource = {DeviceMessageSubject::camera, true};
  const auto failed = Onboarding::summary(state);
  // Index 2 is the camera and 3 the microphone, in the order compared above. The failure goes to
  // the line its source names and leaves the other alone.
  EXPECT_EQ(failed.lines[2].value, "Didn't install");
  EXPECT_TRUE(failed.lines[2].failed);
  EXPECT_FALSE(failed.lines[3].value);
  EXPECT_FALSE(failed.lines[3].failed);
  // Installed after all (a later Install): the failure is over.
  state.cameraInstalled = true;
  // The message and its failed source are still in the state; being installed comes first, as on
  // the setup page.
  EXPECT_EQ(Onboarding::summary(state).lines[2].value, "Installed");
  EXPECT_FALSE(Onboarding::summary(state).lines[2].failed);
}

TEST(OnboardingModelTest, FlowStartsEachActionOncePerShowingAndNeverWhileFixing) {
  FakeHost host("onboarding-nothing-set");
  Onboarding::Flow flow(host);
  EXPECT_EQ(flow.step(), Step::intro);
  // act() tells whether it started something. Starting records the step as asked, and that record
  // is what refuses the second press, so the host has seen one request after two presses.
  EXPECT_TRUE(flow.act(Step::screen));
  EXPECT_FALSE(flow.act(Step::screen)); // a second press starts nothing
  EXPECT_EQ(host.screenRequests, 1);
  EXPECT_TRUE(flow.act(Step::microphone));
  EXPECT_FALSE(flow.act(Step::microphone));
  EXPECT_EQ(host.microphoneInstalls, 1);
  EXPECT_EQ(flow.asked(), (std::set<Step>{Step::screen, Step::microphone}));
  // The first and last pages have nothing to start.
  EXPECT_FALSE(flow.act(Step::intro));
  EXPECT_FALSE(flow.act(Step::done));

  // A done step has no action.
  host.cameraInstalled().set(true);
  // The camera was not asked in this flow, so it is the host's installed state that refuses here.
  // The flow reads that state when it acts: the value was set after the flow was made.
  EXPECT_FALSE(flow.act(Step::camera));
  EXPECT_EQ(host.cameraInstalls, 0);

  // Asked on an earlier launch with a permission missing: Allow is off, Fix access is there.
  FakeHost earlier("onboarding-nothing-set");
  earlier.askedEarlier = true;
  Onboarding::Flow fixing(earlier);
  // The same rule as in the page table, now in the flow: a missing permission from an earlier
  // launch leaves only the repair. A refused act reaches no host request and isn't recorded, so
  // the page doesn't read as waiting.
  EXPECT_FALSE(fixing.act(Step::control));
  EXPECT_EQ(earlier.accessibilityRequests, 0);
  EXPECT_TRUE(fixing.asked().empty());
  fixing.fixAccess();
  EXPECT_EQ(earlier.accessFixes, 1);
}

TEST(OnboardingModelTest, StartupSwitchOffUnregistersWithoutMarkingAsked) {
  FakeHost host("onboarding-login-refused");
  Onboarding::Flow flow(host);
  // Switching off goes to the host like switching on, but isn't recorded as asked. Otherwise the
  // page would read "Adding…" after the user had turned it off.
  flow.setStartup(false);
  EXPECT_TRUE(flow.asked().empty());
  EXPECT_EQ(host.openAtLoginRequests, std::vector<bool>{false});
  flow.setStartup(true);
  EXPECT_EQ(flow.asked(), std::set<Step>{Step::startup});
  // Both calls reached the host in order: the asked record doesn't hold back the switch as it does
  // act().
  EXPECT_EQ(host.openAtLoginRequests, (std::vector<bool>{false, true}));
  // Refused: the switch shows the published value, the page reads "Adding…".
  EXPECT_FALSE(host.openAtLogin().get());
  // The login value is still false and the step is asked, which makes the page "working" and not
  // "off".
  const auto page = Onboarding::setupPage(Step::startup, Onboarding::readState(host), flow.asked());
  EXPECT_EQ(page.statusLabel, "Adding…");
  EXPECT_FALSE(page.note);

  // Only permission pages open a settings page.
  flow.openSettings(Step::camera);
  // Two calls, one page opened: the camera step adds nothing to the host's list, so the screen's
  // anchor is its only entry.
  flow.openSettings(Step::screen);
  EXPECT_EQ(host.openedPages, std::vector<std::string>{"Privacy_ScreenCapture"});
}

} // namespace
} // namespace tamberlyn
