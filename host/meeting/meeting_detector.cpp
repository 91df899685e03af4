/*
 * Finds out by polling whether a call is running and reports changes through a callback. A timer
 * on the detector's queue runs `poll`, which passes the result of `observe` through the hold and
 * publishes what comes out. `observe` matches the running apps against the configuration, walks
 * the windows of each match until one shows sharing, and turns to the audio streams when the walks
 * give no signal. The callback, timer and hold are changed by tasks on that queue rather than
 * under a lock, so new code touching them has to run there too.
 */
#include "host/meeting/meeting_detector.h"

#include <algorithm>
#include <array>
#include <set>

namespace tamberlyn {
namespace {

// Roles whose subtrees cannot hold call controls.
constexpr std::array<std::string_view, 4> neverEntered = {
    AccessibilityRole::textField, AccessibilityRole::textArea, AccessibilityRole::staticText,
    AccessibilityRole::menuBar};

// Helper processes of an application carry its name followed by one of these; the first found
// cuts the name.
constexpr std::array<std::string_view, 4> helperMarks = {".helper", ".webcontent", ".gpu",
                                                         ".networking"};

// One element waiting to be visited. `surface` is where it was found, `pageFlag` is the answer for
// its window's own address, and `window` is the index of its window's entry in `controls_`.
struct Entry {
  AccessibilityElement element;
  MeetingSurface surface;
  bool pageFlag;
  std::size_t window;
};

// How many children an element may add once `queued` entries were queued; 0 skips it.
std::size_t childAllowance(std::size_t queued) {
  using namespace MeetingScanLimits;
  // With 600 entries and 80 children the full share holds up to 520 queued, which can reach
  // exactly 600. Beyond that the remainder is given: 590 queued leaves 10. The queue therefore
  // stays within its reserved capacity.
  if (queued <= fullShareUpTo)
    return childrenPerElement;
  if (queued < entries)
    return entries - queued;
  return 0;
}

// Whether the address of a window or web area is a meeting page; nothing when unreadable.
std::optional<bool> showsMeetingPage(Accessibility& accessibility,
                                     const AccessibilityElement& element,
                                     const MeetingConfiguration& configuration) {
  const auto address = accessibility.documentURL(element);
  // "Unreadable" is kept apart from "not a meeting page" so that a web area can fall back on its
  // window's answer.
  if (!address.value)
    return std::nullopt;
  return configuration.isMeetingPage(*address.value);
}

std::optional<AccessibilityRead<std::vector<AccessibilityElement>>>
applicationWindows(Accessibility& accessibility, std::int64_t processID) {
  const auto application = accessibility.applicationOf(processID);
  if (!application.value)
    return std::nullopt;
  // Set before the windows are asked for, so that this first request already runs under the short
  // timeout.
  accessibility.setTimeout(*application.value, MeetingScanLimits::messagingTimeout);
  auto windows = accessibility.windowsUpTo(*application.value, MeetingScanLimits::windows);
  if (!windows.value)
    return std::nullopt;
  // The list is cut here as well, so the limit holds even if more windows come back than were
  // asked for.
  if (windows.value->size() > MeetingScanLimits::windows)
    windows.value->resize(MeetingScanLimits::windows);
  return windows;
}

// One app's walk: the queue of entries, each window's controls and what was found so far.
class WindowScan {
public:
  WindowScan(Accessibility& accessibility, const MeetingCandidate& app,
             const MeetingConfiguration& configuration)
      : ax_(accessibility), browser_(app.kind == MeetingAppKind::browser),
        configuration_(configuration) {}

  std::optional<MeetingSignal> run(const Clock& clock, std::int64_t processID) {
    auto windows = applicationWindows(ax_, processID);
    // The budget starts once the window list has been read. The address reads for browser windows
    // below count towards it.
    const auto start = clock.monotonic();
    if (!windows)
      return std::nullopt;
    const auto surface = browser_ ? MeetingSurface::browserChrome : MeetingSurface::conferenceApp;
    queue_.reserve(MeetingScanLimits::entries);
    for (std::size_t index = 0; index < windows->value->size(); ++index) {
      auto& window = (*windows->value)[index];
      // The address has to be read before the next line moves the element into the queue.
      const bool page = browser_ && showsMeetingPage(ax_, window, configuration_).value_or(false);
      queue_.push_back({std::move(window), surface, page, index});
    }
    // Controls are kept per window, so a "Leave" button in one window and a "Mute" button in
    // another do not add up to a call.
    controls_.resize(queue_.size());
    const auto deadline = start + MeetingScanLimits::budget;
    // The queue grows while this loop runs, so it goes by index. Taking entries from the front and
    // adding children at the back gives the breadth-first order. The deadline is checked between
    // entries, so a single visit can overrun it.
    for (std::size_t next = 0; next < queue_.size() && clock.monotonic() < deadline; ++next) {
      // Sharing ends the walk at once, whereas a call is just remembered in `call_`, because a
      // later control may still show sharing.
      if (visit(next) == MeetingSignal::sharing)
        return MeetingSignal::sharing;
    }
    // A call seen before the time ran out still counts, even if part of the tree was not visited.
    return call_ ? std::optional(MeetingSignal::call) : std::nullopt;
  }

private:
  std::optional<MeetingSignal> visit(std::size_t index) {
    // The queue never outgrows what `run` reserved, so this reference stays valid.
    const Entry& entry = queue_[index];
    ax_.setTimeout(entry.element, MeetingScanLimits::messagingTimeout);
    const auto role = ax_.role(entry.element);
    // An element whose role cannot be read is dropped together with its subtree.
    if (!role.value)
      return std::nullopt;
    // Children inherit this value. In a browser it starts as browser chrome and turns into a
    // meeting page below an accepted web area. A web area nested inside is judged again by its own
    // address, and its subtree is left out if that is not a meeting page.
    auto surface = entry.surface;
    if (browser_ && *role.value == AccessibilityRole::webArea) {
      // A page whose address cannot be read counts as its window's page.
      if (!showsMeetingPage(ax_, entry.element, configuration_).value_or(entry.pageFlag))
        return std::nullopt;
      surface = MeetingSurface::meetingPage;
    } else if (*role.value == AccessibilityRole::button ||
               *role.value == AccessibilityRole::menuButton) {
      return evaluateControl(entry, controls_[entry.window]);
    } else if (std::find(neverEntered.begin(), neverEntered.end(), *role.value) !=
               neverEntered.end()) {
      return std::nullopt;
    }
    // Visited entries stay in the queue, so this limits the elements of the whole walk and not
    // just those still waiting.
    const auto allowance = childAllowance(queue_.size());
    if (allowance == 0)
      return std::nullopt;
    auto children = ax_.childrenUpTo(entry.element, allowance);
    if (!children.value)
      return std::nullopt;
    const auto taken = std::min(children.value->size(), allowance);
    for (std::size_t i = 0; i < taken; ++i)
      queue_.push_back({std::move((*children.value)[i]), surface, entry.pageFlag, entry.window});
    return std::nullopt;
  }

  std::optional<MeetingSignal> evaluateControl(const Entry& entry,
                                               MeetingWindowControls& controls) {
    // Only a state that reads as disabled skips the control; one that cannot be read is still
    // judged by its labels.
    if (ax_.enabled(entry.element).value == false)
      return std::nullopt;
    // The title, then the description, also after a title that showed a call.
    for (const auto read : {&Accessibility::name, &Accessibility::description}) {
      const auto label = (ax_.*read)(entry.element);
      if (!label.value)
        continue;
      const auto signal = classifyMeetingLabel(*label.value, entry.surface, controls);
      if (signal == MeetingSignal::sharing)
        return signal;
      if (signal == MeetingSignal::call)
        call_ = true;
    }
    return std::nullopt;
  }

  Accessibility& ax_;
  const bool browser_;
  const MeetingConfiguration& configuration_;
  std::vector<Entry> queue_;
  std::vector<MeetingWindowControls> controls_;
  bool call_ = false;
};

} // namespace

std::optional<bool> MeetingHold::update(std::optional<MeetingSignal> signal) {
  // Sharing restarts the count of missing polls but does not publish true by itself, so sharing
  // seen before any call leaves the answer at false.
  if (signal == MeetingSignal::sharing) {
    missing = 0;
    return std::nullopt;
  }
  if (signal == MeetingSignal::call) {
    missing = 0;
    if (published)
      return std::nullopt;
    published = true;
    return true;
  }
  // The polls call, none, call, none, none publish true on the first and false on the last; the
  // second call resets the count, so the single gap before it goes unnoticed. After false is
  // published the count stays at 2 and further empty polls return nothing.
  missing = std::min(missing + 1, 2);
  if (missing == 2 && published) {
    published = false;
    return false;
  }
  return std::nullopt;
}

std::vector<MeetingCandidate> meetingCandidates(RunningApps& apps,
                                                const MeetingConfiguration& configuration) {
  std::vector<MeetingCandidate> candidates;
  for (const auto& app : apps.runningApps()) {
    if (app.identifier.empty())
      continue;
    auto identifier = lowercased(app.identifier);
    const auto kind = configuration.apps.find(identifier);
    // Entries with the same identifier are not merged: each becomes a candidate with its own
    // process ID and gets its own walk.
    if (kind != configuration.apps.end())
      candidates.push_back({app.processID, std::move(identifier), kind->second});
  }
  return candidates;
}

std::optional<MeetingSignal> scanMeetingWindows(Accessibility& accessibility, const Clock& clock,
                                                const MeetingCandidate& app,
                                                const MeetingConfiguration& configuration) {
  return WindowScan(accessibility, app, configuration).run(clock, app.processID);
}

bool meetingAudioFallback(AudioProcessList* processes, Accessibility* accessibility, bool trusted,
                          const std::vector<MeetingCandidate>& candidates,
                          const MeetingConfiguration& configuration, std::int64_t ownProcessID) {
  if (!processes || candidates.empty())
    return false;
  const auto listed = processes->audioProcesses();
  if (!listed)
    return false;
  // Lower-case names of the recording applications, with helper endings removed. Candidates are
  // matched by name because a helper records under a different process ID than its application.
  std::set<std::string> recording;
  for (const auto& process : *listed) {
    if (process.processID == ownProcessID || !process.runningInput || process.identifier.empty())
      continue;
    auto identifier = lowercased(process.identifier);
    // Marks are tried in the order of the array, not by their position in the name. "msedge.gpu"
    // becomes "msedge", which then equals the candidate's identifier.
    for (const auto mark : helperMarks) {
      if (const auto at = identifier.find(mark); at != std::string::npos) {
        identifier.resize(at);
        break;
      }
    }
    recording.insert(std::move(identifier));
  }
  for (const auto& candidate : candidates) {
    if (!recording.contains(candidate.identifier))
      continue;
    if (candidate.kind == MeetingAppKind::conferenceApp)
      return true;
    // A recording browser may be doing something other than a meeting, so it needs a window whose
    // own address is a meeting page. Without a readable tree that cannot be shown, and the next
    // candidate is tried.
    if (!trusted || !accessibility)
      continue;
    const auto windows = applicationWindows(*accessibility, candidate.processID);
    if (!windows)
      continue;
    for (const auto& window : *windows->value) {
      if (showsMeetingPage(*accessibility, window, configuration).value_or(false))
        return true;
    }
  }
  return false;
}

std::shared_ptr<AccessibilityMeetingDetector> AccessibilityMeetingDetector::create(Setup setup) {
  // The constructor is private, which `std::make_shared` cannot reach. Shared ownership is
  // required, because the methods below call `shared_from_this` and `weak_from_this`.
  return std::shared_ptr<AccessibilityMeetingDetector>(
      new AccessibilityMeetingDetector(std::move(setup)));
}

AccessibilityMeetingDetector::AccessibilityMeetingDetector(Setup setup)
    : setup_(std::move(setup)) {}

void AccessibilityMeetingDetector::setOnChange(std::function<void(bool)> onChange) {
  // The task holds a strong reference, so the detector lives until the task has run. The lambda is
  // mutable so that the callback can be moved out of its capture.
  setup_.queue->post([self = shared_from_this(), onChange = std::move(onChange)]() mutable {
    self->onChange_ = std::move(onChange);
  });
}

void AccessibilityMeetingDetector::setEnabled(bool enabled) {
  setup_.queue->post([self = shared_from_this(), enabled] {
    if (enabled)
      self->enable();
    else
      self->disable();
  });
}

void AccessibilityMeetingDetector::enable() {
  // Enabling again while the timer runs keeps its rhythm and does not trigger an extra poll.
  if (timer_.isArmed())
    return;
  // The detector owns the timer, so a strong capture would form a cycle and keep it alive. The
  // first poll is due without delay.
  timer_ = setup_.queue->every(Duration::zero(), pollPeriod, pollLeeway, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->poll();
  });
}

// Stops polling and withdraws a published true at once, without waiting for two empty polls, so
// the listener is not left believing in a call. The cleared count lets the next enabling start
// afresh.
void AccessibilityMeetingDetector::disable() {
  timer_.cancel();
  hold_.missing = 0;
  if (!hold_.published)
    return;
  hold_.published = false;
  if (onChange_)
    onChange_(false);
}

std::optional<MeetingSignal> AccessibilityMeetingDetector::observe() {
  // Without a configured app no candidate can run, and the fallback needs one too.
  if (setup_.configuration.apps.empty())
    return std::nullopt;
  const auto candidates = meetingCandidates(*setup_.runningApps, setup_.configuration);
  const bool trusted = setup_.accessibility && setup_.accessibility->isTrusted();
  if (trusted && !candidates.empty()) {
    // A call is noted and the loop goes on, because a later candidate may be sharing and that
    // takes precedence.
    bool call = false;
    for (const auto& candidate : candidates) {
      const auto signal = scanMeetingWindows(*setup_.accessibility, setup_.queue->clock(),
                                             candidate, setup_.configuration);
      if (signal == MeetingSignal::sharing)
        return signal;
      call = call || signal == MeetingSignal::call;
    }
    if (call)
      return MeetingSignal::call;
  }
  // Reached both when the tree is not trusted and when the walks found nothing. In the first case
  // a browser cannot count, but a recording conference app still does.
  if (meetingAudioFallback(setup_.audioProcesses.get(), setup_.accessibility.get(), trusted,
                           candidates, setup_.configuration, setup_.ownProcessID))
    return MeetingSignal::call;
  return std::nullopt;
}

void AccessibilityMeetingDetector::poll() {
  // The hold advances even without a callback, so one that is set later hears the next change and
  // not the current answer.
  const auto published = hold_.update(observe());
  if (published && onChange_)
    onChange_(*published);
}

} // namespace tamberlyn
