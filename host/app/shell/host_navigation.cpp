/*
 * Moves the main window between pages, settings sections and tour steps by writing to the
 * observables of one shared model. A tour change takes two steps: setTourStep records the step,
 * then syncTour moves the page and section to match it. The place the window had before the tour
 * is saved once and put back when syncTour finds no current step. Outside a tour, show and back
 * keep the history of sections as a stack.
 */
#include "host/app/shell/host_navigation.h"

#include "host/app/shell/host_facade.h"

#include <algorithm>

namespace tamberlyn {

const std::vector<HostTourStep>& hostTourSteps() {
  static const std::vector<HostTourStep> steps{
      {"host.devices", "Your devices, at a glance",
       "Paired iPhones, iPads and Macs appear here. Their status shows which device is connected. "
       "With no devices yet, this is where your pairing code appears.",
       "ipad.and.iphone"},
      {"host.pair", "Pair once, connect again",
       "Choose Pair a Device to show a code. Open Tamberlyn on your other device and scan or type "
       "it. Keep this code private: it authorizes that device to connect.",
       "qrcode"},
      {"host.settings", "Make this computer yours",
       "The Settings button opens appearance, screen and meeting options. You can also use Ctrl+, "
       "whenever the main window is open.",
       "gearshape"},
      {"host.navigation", "Everything has its place",
       "Screen controls what your devices see. Meeting Apps explains the camera and microphone. "
       "Devices lets you review and remove paired devices.",
       "sidebar.left"},
      {"host.permissions", "You decide what is allowed",
       "Tamberlyn needs this desktop's permission to share the screen and control this computer. "
       "Review the "
       "status here. This tour never grants permissions or installs anything.",
       "lock.shield"},
      {"host.help", "Come back whenever you need",
       "Replay this tour or revisit the welcome from Help. Your paired devices and settings stay "
       "as they are. You're ready to connect from Tamberlyn on your other device.",
       "questionmark"},
  };
  return steps;
}

std::optional<SettingsSection> hostTourSection(std::string_view stepId) {
  if (stepId == "host.navigation")
    return SettingsSection::general;
  if (stepId == "host.permissions")
    return SettingsSection::permissions;
  if (stepId == "host.help")
    return SettingsSection::help;
  return std::nullopt;
}

// stepCount is taken from the step list, so a step clamped against it is also a valid index into
// that list.
HostNavigation::HostNavigation()
    : tour(TourProgress{std::nullopt, static_cast<int>(hostTourSteps().size())}) {}

HostNavigation& HostNavigation::shared() {
  static HostNavigation instance;
  return instance;
}

// With six steps, 9 becomes 5 and -2 becomes 0; an empty step, or a tour of no steps, ends the
// tour. The window does not move until syncTour runs.
void HostNavigation::setTourStep(std::optional<int> step) {
  auto progress = tour.get();
  if (step && progress.stepCount >= 1)
    step = std::clamp(*step, 0, progress.stepCount - 1);
  else
    step.reset();
  progress.current = step;
  tour.set(progress);
}

void HostNavigation::openSettings(std::optional<SettingsSection> next) {
  // The tour has to end first: syncTour restores the saved page, section and history, and the
  // lines below then override them. Done last, it would undo the section asked for here.
  setTourStep(std::nullopt);
  syncTour();
  if (next)
    section.set(*next);
  history.set({});
  page.set(Page::settings);
}

void HostNavigation::showTourStep(int index) {
  // Saved on the first step alone, so moving from step 2 to step 3 does not replace the origin
  // with a place the tour chose.
  if (!tourOrigin_)
    tourOrigin_ = TourOrigin{page.get(), section.get(), history.get()};
  setTourStep(index);
  syncTour();
}

void HostNavigation::syncTour() {
  const auto progress = tour.get();
  if (progress.current) {
    history.set({});
    const auto& step = hostTourSteps()[static_cast<std::size_t>(*progress.current)];
    if (const auto mapped = hostTourSection(step.id)) {
      page.set(Page::settings);
      section.set(*mapped);
    } else {
      page.set(Page::dashboard);
    }
    return;
  }
  if (!tourOrigin_)
    return;
  // Taking the origin out also clears it, so a second sync without a step changes nothing and the
  // next tour saves a new one.
  const TourOrigin origin = *std::exchange(tourOrigin_, std::nullopt);
  page.set(origin.page);
  section.set(origin.section);
  history.set(origin.history);
}

void HostNavigation::show(SettingsSection next) {
  const auto current = section.get();
  if (next == current)
    return;
  auto left = history.get();
  left.push_back(current);
  history.set(std::move(left));
  section.set(next);
}

void HostNavigation::back() {
  auto left = history.get();
  if (left.empty())
    return;
  const auto previous = left.back();
  left.pop_back();
  history.set(std::move(left));
  section.set(previous);
}

void HostNavigation::beginPairing(HostFacade& host) {
  host.startPairing();
  pairing.set(true);
  page.set(Page::dashboard);
}

} // namespace tamberlyn
