/*
 * Scripts the Meeting Apps, Restart & Login and update rows. applyScenario() writes a starting
 * state into this object's observables and into the component state that FakeHost passes in, which
 * is how both fakes show the same camera and microphone. Removing the microphone finishes at once,
 * but login access work has two halves: install or remove marks it busy, and the test ends it with
 * finishLoginAccessTask(), choosing success or an error.
 */
#include "testing/fake_settings_actions_host.h"

#include "host/components/component_records.h"
#include "host/components/systemd_camera_extension.h"
#include "host/core/host_controller.h"

#include <algorithm>

namespace tamberlyn {

namespace {
constexpr std::string_view fakeVersion = "1.4.2";
constexpr std::string_view fakeBuild = "1402";
// Joins fakeVersion and fakeBuild, so it stands for login access that matches the running app. A
// finished install writes this value; keep the three in step.
constexpr std::string_view installedBuild = "1.4.2 (1402)";
constexpr std::string_view olderBuild = "1.3.0 (1300)";
} // namespace

std::vector<std::string_view> FakeSettingsActionsHost::scenarios() {
  // "meeting-apps-fresh", "restart-unsigned" and "update-off" have no branch in applyScenario():
  // they are known names that show the defaults. FakeHost adds this list to its own.
  return {"meeting-apps-fresh",
          "meeting-apps-unsigned",
          "meeting-apps-outdated",
          "meeting-apps-approval",
          "meeting-apps-removal",
          "meeting-apps-camera-failed",
          "meeting-apps-camera-problem",
          "restart-unsigned",
          "restart-unsigned-installed",
          "restart-setup",
          "restart-installed",
          "restart-failed",
          "restart-busy",
          "update-idle",
          "update-checking",
          "update-downloading",
          "update-ready",
          "update-installing",
          "update-failed",
          "update-off"};
}

// Returns false for a name not listed, after setting the update row all the same; FakeHost pairs
// devices only on true. Nothing is reset first, so a second scenario on the same object adds to
// what the first one left.
bool FakeSettingsActionsHost::applyScenario(std::string_view scenario) {
  // Every scenario's row: the version, no feed.
  setUpdaterState(UpdaterState::idle(), false);
  const auto known = scenarios();
  if (std::find(known.begin(), known.end(), scenario) == known.end())
    return false;
  auto& c = components_;
  if (scenario == "meeting-apps-unsigned") {
    mayInstallSystemExtensions = false;
    c.microphoneInstalled.set(true);
  } else if (scenario == "meeting-apps-outdated") {
    c.cameraInstalled.set(true);
    c.microphoneInstalled.set(true);
    outdated_.set(true);
    // Source before text, the same order FakeHost::tell() keeps, so that an observer of the text
    // finds the right subject.
    c.deviceMessageSource.set({DeviceMessageSubject::microphone, false});
    c.deviceMessage.set(std::string(HostController::microphoneReadyText));
  } else if (scenario == "meeting-apps-camera-failed") {
    // The camera's install failed after the microphone was in place.
    c.microphoneInstalled.set(true);
    c.deviceMessageSource.set({DeviceMessageSubject::camera, true});
    c.deviceMessage.set(std::string(SystemdCameraExtension::startFailedText));
  } else if (scenario == "meeting-apps-camera-problem") {
    c.microphoneInstalled.set(true);
    // A camera problem has its own observable and leaves the device message alone, unlike the
    // failed install above.
    c.cameraProblem.set(std::string(tamberlyn::Components::cameraServiceFailedNote));
  } else if (scenario == "meeting-apps-approval") {
    c.cameraPending.set(CameraExtensionPending::awaitingApproval);
    c.microphoneInstalled.set(true);
  } else if (scenario == "meeting-apps-removal") {
    // Two things at once: the camera waits for a restart while the microphone's message says it is
    // being installed.
    c.cameraPending.set(CameraExtensionPending::removalAfterRestart);
    c.deviceMessageSource.set({DeviceMessageSubject::microphone, false});
    c.deviceMessage.set(std::string(HostController::installingMicrophoneText));
  } else if (scenario == "restart-unsigned-installed") {
    // keychain isn't touched here. While it is false, loginAccessCompatibilityNote() names this
    // build, 1.3.0 (1300), as one that can't be managed.
    components_.loginAccessBuild.set(std::string(olderBuild));
  } else if (scenario == "restart-setup") {
    keychain = true;
  } else if (scenario == "restart-installed") {
    keychain = true;
    fileVault = true;
    allowRestart_.set(true);
    restartProblem_.set(std::string(HostController::restartAutomationProblem));
    components_.loginAccessBuild.set(std::string(olderBuild));
    differs_.set(true);
    message_.set(std::string(HostController::loginAccessSetUpMessage));
  } else if (scenario == "restart-failed") {
    keychain = true;
    allowRestart_.set(true);
    // The installed build matches the app, so differs_ isn't raised as it is with olderBuild; only
    // the message tells of the failure.
    components_.loginAccessBuild.set(std::string(installedBuild));
    message_.set("The Helper didn't answer in time.");
  } else if (scenario == "restart-busy") {
    keychain = true;
    components_.loginAccessBuild.set(std::string(olderBuild));
    differs_.set(true);
    // Busy without a task_ of its own: further install or remove presses are counted but start
    // nothing.
    busy_.set(true);
  } else if (scenario == "update-idle") {
    setUpdaterState(UpdaterState::upToDate(), true);
  } else if (scenario == "update-checking") {
    setUpdaterState(UpdaterState::checking(), true);
  } else if (scenario == "update-downloading") {
    setUpdaterState(UpdaterState::downloading("1.5"), true);
  } else if (scenario == "update-ready") {
    setUpdaterState(UpdaterState::ready("1.5"), true);
  } else if (scenario == "update-installing") {
    setUpdaterState(UpdaterState::installing(), true);
  } else if (scenario == "update-failed") {
    setUpdaterState(UpdaterState::failed("The update couldn't be verified."), true);
  }
  return true;
}

void FakeSettingsActionsHost::removeVirtualMicrophone() {
  ++microphoneRemovals;
  components_.microphoneInstalled.set(false);
  // With no microphone installed there is no outdated copy left to report.
  outdated_.set(false);
  components_.deviceMessageSource.set({DeviceMessageSubject::microphone, false});
  components_.deviceMessage.set(std::string(HostController::microphoneRemovedText));
}

void FakeSettingsActionsHost::setAllowRestart(bool allow) {
  allowRestartRequests.push_back(allow);
  allowRestart_.set(allow);
  // Turning it off leaves restartProblem_ as it is. Turning it on works the problem out afresh, so
  // a test can change restartNeedsAutomation and allow again to clear it.
  if (!allow)
    return;
  restartProblem_.set(restartNeedsAutomation
                          ? std::optional(std::string(HostController::restartAutomationProblem))
                          : std::nullopt);
}

// With a keychain there is nothing to explain. Without one, the note depends on whether a build is
// installed: none gives the unavailable text, while an installed build is named in the middle of
// the sentence.
std::optional<std::string> FakeSettingsActionsHost::loginAccessCompatibilityNote() const {
  if (keychain)
    return std::nullopt;
  const auto build = components_.loginAccessBuild.get();
  if (!build)
    return std::string(HostController::loginAccessUnavailableNote);
  return std::string(HostController::loginAccessInstalledBuildNote) + *build +
         std::string(HostController::loginAccessUnmanageableNote);
}

void FakeSettingsActionsHost::installLoginWindowAccess() {
  // Counted before the guard, so the number shows presses, not tasks started.
  ++loginAccessInstalls;
  if (busy_.get() || !keychain)
    return;
  task_ = Task::install;
  busy_.set(true);
  message_.set(std::nullopt);
}

void FakeSettingsActionsHost::removeLoginWindowAccess() {
  ++loginAccessRemovals;
  if (busy_.get() || !keychain)
    return;
  task_ = Task::remove;
  // The old message stays up during a removal, where an install clears it; finishLoginAccessTask()
  // then replaces it.
  busy_.set(true);
}

void FakeSettingsActionsHost::finishLoginAccessTask(std::optional<std::string> error) {
  // Taking the task and clearing it in one step makes a second call, or one with nothing started,
  // return without changing anything.
  const auto task = std::exchange(task_, Task::none);
  if (task == Task::none)
    return;
  busy_.set(false);
  if (task == Task::install && !error) {
    components_.loginAccessBuild.set(std::string(installedBuild));
    differs_.set(false);
    message_.set(std::string(HostController::loginAccessSetUpMessage));
    return;
  }
  // A removal that worked goes on to the last line with an empty error, which clears the message.
  // After an error, both kinds of task leave the build and differs_ alone and show the error text.
  if (task == Task::remove && !error) {
    components_.loginAccessBuild.set(std::nullopt);
    differs_.set(false);
  }
  message_.set(std::move(error));
}

// Scenarios and tests set the row through here so that it carries the same version and build;
// enabled false is the row without a feed.
void FakeSettingsActionsHost::setUpdaterState(const UpdaterState& state, bool enabled) {
  row_.set(updateStatusRow(state, fakeVersion, fakeBuild, enabled));
}

} // namespace tamberlyn
