/*
 * Computes the pages of a seven-step first run from a snapshot of the host's state and the set of
 * steps already asked for. readState takes the snapshot, setupPage joins it with a row of the text
 * table to give a page's status, control and note, and summary builds the closing list. Flow
 * carries out the presses: act recomputes the page to see whether its button is live, records the
 * step and calls the host. Completion is read back from the host in a later snapshot, so asking
 * alone marks nothing done.
 */
#include "host/app/shell/onboarding.h"

#include "host/app/shell/cards.h"

#include <algorithm>

namespace tamberlyn::Onboarding {

namespace {

// The fixed texts of one step. The intro and done rows carry just a name, and the anchor is filled
// for the two permissions alone, as the other steps have no privacy page to open.
struct StepTexts {
  Step step;
  std::string_view name;
  std::string_view symbol;
  std::string_view tint;
  std::string_view rowName;
  std::string_view anchor;
  std::string_view title;
  std::string_view message;
};

// Rows must stand in the numeric order of Step, because texts() uses the step's value as the
// index. Two swapped rows would show each step with the other's texts. A new step needs its row at
// the same position.
constexpr std::array<StepTexts, 7> table{{
    {Step::intro, "intro", "", "", "", "", "", ""},
    {Step::screen, "screen", "rectangle.dashed.badge.record", "moon", "Screen sharing",
     "Privacy_ScreenCapture", "Show this computer's screen",
     "So your devices can see this computer's screen and hear its sound."},
    {Step::control, "control", "hand.point.up.left.fill", "violet", "Input control",
     "Privacy_Accessibility", "Control this computer",
     "So your devices can move the pointer, click and type here."},
    {Step::camera, "camera", "video.fill", "moon", "Tamberlyn Camera", "",
     "Your device's camera in meetings",
     "Adds Tamberlyn Camera, so Meet, Zoom or Teams on this computer can use your iPhone's or "
     "iPad's "
     "camera."},
    {Step::microphone, "microphone", "mic.fill", "green", "Tamberlyn Microphone", "",
     "Your device's mic in meetings",
     "Adds Tamberlyn Microphone, so meeting apps on this computer hear you through your device. "
     "Asks for an administrator password."},
    {Step::startup, "startup", "power", "amber", "Open at login", "", "Always reachable",
     "Open Tamberlyn Host when you log in, so it's ready for your devices, even on a computer "
     "without a monitor."},
    {Step::done, "done", "", "", "", "", "", ""},
}};

const StepTexts& texts(Step step) {
  return table[static_cast<std::size_t>(step)];
}

constexpr std::string_view failedLabel = "Didn't install";
constexpr std::string_view cameraApprovalNote =
    "Tamberlyn Camera is waiting for your approval. Allow it when this desktop asks for your "
    "password, then press Install again.";
constexpr std::string_view cameraRestartNote =
    "Restart this computer once to finish removing the previous Tamberlyn Camera, then press "
    "Install. The old camera goes away only when the computer restarts.";

// Whether the host reports the step as achieved. Intro and done have nothing to achieve and answer
// false.
bool doneFlag(Step step, const HostState& state) {
  switch (step) {
  case Step::screen:
    return state.screenRecordingAllowed;
  case Step::control:
    return state.accessibilityAllowed;
  case Step::camera:
    return state.cameraInstalled;
  case Step::microphone:
    return state.microphoneInstalled;
  case Step::startup:
    return state.openAtLogin;
  case Step::intro:
  case Step::done:
    break;
  }
  return false;
}

// Permissions, the login switch and the two components share the status kinds but not the words:
// good reads "Allowed", "On" or "Installed". The failed text needs no such choice, since
// componentFailed reports failures for the camera and microphone alone.
std::string_view statusLabel(Step step, StatusKind kind) {
  const bool permission = isPermission(step);
  const bool startup = step == Step::startup;
  switch (kind) {
  case StatusKind::good:
    return permission ? "Allowed" : startup ? "On" : "Installed";
  case StatusKind::working:
    return permission ? "Waiting for your answer…" : "Adding…";
  case StatusKind::failed:
    return failedLabel;
  case StatusKind::off:
    break;
  }
  return permission ? "Not allowed yet" : startup ? "Off" : "Not installed";
}

// The note under a step that was asked for and is not done yet. For the camera a pending approval
// or restart comes before the host's message, because the user has to act on it before the
// installation can go on.
std::optional<std::string> waitingNote(Step step, const HostState& state) {
  switch (step) {
  case Step::screen:
  case Step::control:
    return "Switch on Tamberlyn Host under " + std::string(texts(step).rowName) +
           " in the page that opened. This page follows by itself.";
  case Step::camera:
    if (state.cameraPending == CameraExtensionPending::awaitingApproval)
      return std::string(cameraApprovalNote);
    if (state.cameraPending == CameraExtensionPending::removalAfterRestart)
      return std::string(cameraRestartNote);
    return state.deviceMessage;
  case Step::microphone:
    return state.deviceMessage;
  case Step::intro:
  case Step::startup:
  case Step::done:
    break;
  }
  return std::nullopt;
}

} // namespace

// Counts from one: the screen step has value 1 and so stands at position 2.
int position(Step step) {
  return static_cast<int>(step) + 1;
}

std::string progressLabel(Step step) {
  return "Step " + std::to_string(position(step)) + " of " + std::to_string(steps.size());
}

std::string_view name(Step step) {
  return texts(step).name;
}

std::optional<Step> stepNamed(std::string_view wanted) {
  for (const auto& entry : table)
    if (entry.name == wanted)
      return entry.step;
  return std::nullopt;
}

// The last step answers itself, so a repeated call cannot produce a value past the end of the
// table.
Step next(Step step) {
  return step == Step::done ? Step::done : static_cast<Step>(static_cast<int>(step) + 1);
}

bool isPermission(Step step) {
  return step == Step::screen || step == Step::control;
}

bool isSetup(Step step) {
  return step != Step::intro && step != Step::done;
}

// Copies each value once, so a page or summary is worked out from one set of values even if the
// host's observables change afterwards. It does not follow later changes; call it again for those.
HostState readState(HostFacade& host) {
  HostState state;
  state.screenRecordingAllowed = host.screenRecordingAllowed().get();
  state.accessibilityAllowed = host.accessibilityAllowed().get();
  state.askedOnEarlierLaunch = host.askedOnEarlierLaunch();
  state.cameraInstalled = host.cameraInstalled().get();
  state.cameraPending = host.cameraPending().get();
  state.microphoneInstalled = host.microphoneInstalled().get();
  state.openAtLogin = host.openAtLogin().get();
  state.deviceMessage = host.deviceMessage().get();
  state.messageSource = host.deviceMessageSource().get();
  state.pairedDevices = host.pairedDeviceCount().get();
  state.access = host.desktopAccess();
  return state;
}

std::string_view kindName(StatusKind kind) {
  switch (kind) {
  case StatusKind::good:
    return "good";
  case StatusKind::working:
    return "working";
  case StatusKind::failed:
    return "bad";
  case StatusKind::off:
    break;
  }
  return "off";
}

std::string_view controlName(Control control) {
  switch (control) {
  case Control::toggle:
    return "toggle";
  case Control::openSettings:
    return "openSettings";
  case Control::checkmark:
    return "checkmark";
  case Control::none:
    return "none";
  case Control::actionButton:
    break;
  }
  return "actionButton";
}

// Derives everything a setup page shows. The order matters: done settles started, started settles
// failed, and these three settle the kind, the control, the button and the note. For example, a
// camera that was asked for and whose installation failed gets "Didn't install", an enabled "Try
// Again" and the host's message as its note.
SetupPage setupPage(Step step, const HostState& state, const std::set<Step>& asked) {
  // A step without a setup page falls back to the screen page, so the texts below are never the
  // empty ones of intro or done.
  if (!isSetup(step))
    step = Step::screen;
  const auto& entry = texts(step);
  SetupPage page;
  page.step = step;
  page.symbol = entry.symbol;
  page.tint = entry.tint;
  page.rowName = entry.rowName;
  page.title = entry.title;
  page.message = entry.message;
  page.anchor = entry.anchor;
  page.done = doneFlag(step, state);
  // Each permission has its own availability. One already allowed skips this branch and is shown
  // as done even where the desktop now reports it unavailable.
  if (isPermission(step) && !page.done &&
      !(step == Step::screen ? state.access.screenAvailable : state.access.controlAvailable)) {
    // Nothing to allow or wait for: the note says which session can share.
    page.statusLabel = "Not available here";
    page.control = Control::none;
    page.note = cannotShareText(state.access).detail;
    return page;
  }
  // An asked step stays in the set, so a permission that was granted and later withdrawn counts as
  // started again.
  page.started = asked.count(step) > 0 && !page.done;
  page.fix = isPermission(step) &&
             Cards::repairCase(state.access, state.askedOnEarlierLaunch,
                               state.screenRecordingAllowed, state.accessibilityAllowed) &&
             !page.done;
  page.failed = page.started && componentFailed(step, state);
  // Done comes first, so an achieved step never shows as working or failed.
  page.kind = page.done      ? StatusKind::good
              : page.failed  ? StatusKind::failed
              : page.started ? StatusKind::working
                             : StatusKind::off;
  page.statusLabel = statusLabel(step, page.kind);
  if (isPermission(step) && page.done)
    page.statusLabel = permissionStateLabel(state.access, true, true);
  // Startup keeps its switch when done, so it can be turned off again. A finished permission links
  // to its settings page only where the desktop keeps grants; otherwise there is nothing to manage
  // there and a checkmark stands in.
  if (step == Step::startup)
    page.control = Control::toggle;
  else if (page.done)
    page.control = isPermission(step) && state.access.keepsGrants() ? Control::openSettings
                                                                    : Control::checkmark;
  else
    page.control = Control::actionButton;
  if (page.control == Control::actionButton) {
    page.buttonLabel = isPermission(step) ? "Allow…" : page.failed ? "Try Again" : "Install";
    // The button is off while a request is pending, which stops a second one, and comes back after
    // a failure. It is also off in the repair case.
    page.buttonEnabled = !page.fix && (!page.started || page.failed);
  }
  // A page in the repair case gets no note here, even when the step was asked for.
  if (!page.fix && page.started)
    page.note = page.failed ? state.deviceMessage : waitingNote(step, state);
  return page;
}

// A step that was skipped gets a line without a value rather than a failure. With no paired
// devices the text and the button lead on to pairing; with one or more the button reads "Done".
Summary summary(const HostState& state) {
  const bool none = state.pairedDevices == 0;
  auto value = [](bool set, std::string_view text) {
    return set ? std::optional<std::string_view>(text) : std::nullopt;
  };
  auto component = [&state](Step step, bool installed) {
    if (componentFailed(step, state))
      return SummaryLine{texts(step).rowName, failedLabel, true};
    return SummaryLine{texts(step).rowName,
                       installed ? std::optional<std::string_view>("Installed") : std::nullopt};
  };
  // Availability is tested first, so a permission this desktop cannot offer never reads "Allowed".
  auto permission = [](bool available, bool allowed) {
    return !available ? std::optional<std::string_view>("Not available here")
           : allowed  ? std::optional<std::string_view>("Allowed")
                      : std::nullopt;
  };
  return Summary{
      "All set",
      none ? "Now pair your iPhone or iPad. Anything you skipped is in Settings."
           : "Anything you skipped is in Settings.",
      {{"Screen & sound", permission(state.access.screenAvailable, state.screenRecordingAllowed)},
       {"Control", permission(state.access.controlAvailable, state.accessibilityAllowed)},
       component(Step::camera, state.cameraInstalled),
       component(Step::microphone, state.microphoneInstalled),
       {"Open at login", value(state.openAtLogin, "On")}},
      none ? "Pair Your First Device" : "Done"};
}

// A failure belongs to a step only while its component is missing and the host's current message
// is a failure about that same component. A failed microphone therefore leaves the camera step
// alone, and the failure goes once another message takes its place.
bool componentFailed(Step step, const HostState& state) {
  const auto subject = step == Step::camera       ? DeviceMessageSubject::camera
                       : step == Step::microphone ? DeviceMessageSubject::microphone
                                                  : DeviceMessageSubject::openAtLogin;
  if (step != Step::camera && step != Step::microphone)
    return false;
  return !doneFlag(step, state) && state.deviceMessage && state.messageSource.failed &&
         state.messageSource.subject == subject;
}

// Answers whether the host was asked. Startup is refused because it is a switch handled by
// setStartup.
bool Flow::act(Step step) {
  if (!isSetup(step) || step == Step::startup)
    return false;
  // The page is worked out again from the current state, so a press on an outdated view is refused
  // if the step has since been done or is already waiting.
  const auto page = setupPage(step, readState(host_), asked_);
  if (page.control != Control::actionButton || !page.buttonEnabled)
    return false;
  // Recorded before the host is called, so a page worked out during that call already counts the
  // step as started.
  asked_.insert(step);
  switch (step) {
  case Step::screen:
    host_.requestScreenRecording();
    break;
  case Step::control:
    host_.requestAccessibility();
    break;
  case Step::camera:
    host_.installVirtualCamera();
    break;
  case Step::microphone:
    host_.installVirtualMicrophone();
    break;
  case Step::intro:
  case Step::startup:
  case Step::done:
    break;
  }
  return true;
}

// Switching on counts as asking, so the page shows "Adding…" until the host reports that opening
// at login is on.
void Flow::setStartup(bool on) {
  if (on)
    asked_.insert(Step::startup);
  host_.setOpenAtLogin(on);
}

// Does nothing for steps that are not permissions, or where the desktop keeps no grants, the same
// test by which setupPage offers this control.
void Flow::openSettings(Step step) {
  if (isPermission(step) && host_.desktopAccess().keepsGrants())
    host_.openPrivacySettings(texts(step).anchor);
}

} // namespace tamberlyn::Onboarding
