#pragma once
// The first-run onboarding's rules, without a window: the seven steps, what each setup page
// shows for a host state (status, control, note), the summary, and the flow that starts each
// step's action at most once per showing. The QML pages only lay these out.
#include "host/app/shell/host_facade.h"

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::Onboarding {

enum class Step { intro, screen, control, camera, microphone, startup, done };
inline constexpr std::array<Step, 7> steps{Step::intro,  Step::screen,     Step::control,
                                           Step::camera, Step::microphone, Step::startup,
                                           Step::done};

// 1-based position in the step list.
int position(Step step);
// The dots' accessible name: "Step 3 of 7".
std::string progressLabel(Step step);
std::string_view name(Step step);
std::optional<Step> stepNamed(std::string_view name);
// Where "Continue" leads; done stays done.
Step next(Step step);
bool isPermission(Step step);
bool isSetup(Step step);

// What the pages read of the host.
struct HostState {
  bool screenRecordingAllowed = false;
  bool accessibilityAllowed = false;
  bool askedOnEarlierLaunch = false;
  bool cameraInstalled = false;
  CameraExtensionPending cameraPending = CameraExtensionPending::none;
  bool microphoneInstalled = false;
  bool openAtLogin = false;
  std::optional<std::string> deviceMessage;
  DeviceMessageSource messageSource;
  std::size_t pairedDevices = 0;
  DesktopAccess access;
};
HostState readState(HostFacade& host);

enum class StatusKind { good, working, off, failed };
std::string_view kindName(StatusKind kind);

// The one control of a setup page's status row.
enum class Control {
  toggle,       // startup: the switch, always enabled
  openSettings, // a permission that is there: "Open Settings…"
  checkmark,    // a component that is there
  actionButton, // "Allow…" or "Install"
  none,         // a permission this desktop cannot give: the note says what to do
};
std::string_view controlName(Control control);

struct SetupPage {
  Step step = Step::screen;
  std::string_view symbol;
  std::string_view tint;
  std::string_view rowName;
  std::string_view title;
  std::string_view message;
  // The privacy page a permission step names; empty for the components.
  std::string_view anchor;
  bool done = false;
  bool started = false; // asked on this showing and not done
  bool fix = false;     // the repair note replaces the waiting note
  bool failed = false;  // the component's install failed: its error is the note
  StatusKind kind = StatusKind::off;
  std::string_view statusLabel;
  Control control = Control::actionButton;
  std::string_view buttonLabel; // for actionButton
  bool buttonEnabled = false;
  // The info note while started (the error when failed); none when fixing or done.
  std::optional<std::string> note;
};

// For intro and done this answers the screen page: only setup steps have one.
SetupPage setupPage(Step step, const HostState& state, const std::set<Step>& asked);

struct SummaryLine {
  std::string_view label;
  std::optional<std::string_view> value; // none: "Skipped"
  bool failed = false;                   // the value says the step failed
};
struct Summary {
  std::string_view title;
  std::string_view message;
  std::vector<SummaryLine> lines;
  std::string_view finishButton;
};
// From the live state, never from what was asked: a component whose install failed reads
// "Didn't install", not "Skipped".
Summary summary(const HostState& state);
// Whether the last message tells that `step`'s component failed to install (and it is not
// there).
bool componentFailed(Step step, const HostState& state);

// One showing of the onboarding: its step and the steps whose action was started. `asked` only
// grows; a disabled action does nothing, so a second press cannot start a second prompt.
class Flow {
public:
  explicit Flow(HostFacade& host) : host_(host) {}

  Step step() const { return step_; }
  const std::set<Step>& asked() const { return asked_; }
  void go(Step step) { step_ = step; }
  // The step's "Allow…" or "Install": answers whether it ran.
  bool act(Step step);
  // The startup switch: on is the step's action (asked), off only unregisters.
  void setStartup(bool on);
  // "Fix access" on a permission page.
  void fixAccess() { host_.fixAccess(); }
  // "Open Settings…" of a permission that is there, where a page governs it.
  void openSettings(Step step);

private:
  HostFacade& host_;
  Step step_ = Step::intro;
  std::set<Step> asked_;
};

} // namespace tamberlyn::Onboarding
