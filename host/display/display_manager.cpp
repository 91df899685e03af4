/*
 * Picks the display a session shares and gets it ready: an existing one, or a virtual one sized
 * for the device. Each prepareDisplay call takes a new generation number; its waits poll through
 * timers on the main executor, and a request that is no longer the newest ends as cancelled at its
 * next poll. With fill, physical displays are mirrored onto the virtual one. A virtual display
 * that fails its checks gives way to an existing display or, at last, to a new virtual one of
 * headless size. Requests share one virtual display, and mirroring must be released before it is
 * dropped.
 */
#include "host/display/display_manager.h"

#include "kit/protocol/display_shape.h"
#include "kit/runtime/log.h"

#include <algorithm>
#include <cmath>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("display");
  return instance;
}

constexpr std::string_view requestFormat = "Display request {}: fill={}, points={}x{}, fps={}";
constexpr std::string_view mirrorRejectedFormat = "Mirroring request rejected: {}";
constexpr std::string_view readyFormat = "Display ready: id={}, request={}";
constexpr std::string_view fallbackFormat = "Fill Screen unavailable; using existing display {}";
constexpr std::string_view pointerHeldOutFormat =
    "The pointer cannot enter virtual display {}; using an existing display";

bool contains(const std::vector<DisplayID>& list, DisplayID id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

} // namespace

// The state of one prepareDisplay call, shared by the closures of its waits. It stays in requests_
// until complete() answers it.
struct HostDisplayManager::Request {
  // Compared with displayGeneration_ to tell whether a newer request has taken over.
  std::int64_t number = 0;
  SessionDisplayMode mode = SessionDisplayMode::main;
  bool fill = false;
  std::optional<ScreenSize> screen;
  std::int64_t framesPerSecond = 60;
  std::optional<std::string> monitor;
  // The physical displays as they were when the request began, used to look up the wanted monitor.
  // Later steps ask physicalProvider_ again, since displays can come and go during a wait.
  std::vector<DisplayID> physical;
  std::function<void(PrepareResult)> completion;
  // The virtual display the current wait is about; 0 when the wait needs none.
  DisplayID display = 0;
  // The value of virtualInstance_ when the wait began. It tells a recreated virtual display from
  // the one waited for, even if both carry the same display ID.
  std::uint64_t instance = 0;
  TimerHandle timer;
  // Set by the first complete(); later ones do nothing, so the completion runs at most once.
  bool done = false;
};

std::shared_ptr<HostDisplayManager>
HostDisplayManager::create(std::shared_ptr<Executor> mainQueue,
                           std::shared_ptr<DisplaySystem> system,
                           std::shared_ptr<VirtualDisplayBackend> backend,
                           PhysicalProvider physicalProvider, MirrorOperation mirrorOperation) {
  // The timers call weak_from_this(), which yields a usable pointer only when a shared_ptr owns
  // the manager.
  return std::shared_ptr<HostDisplayManager>(
      new HostDisplayManager(std::move(mainQueue), std::move(system), std::move(backend),
                             std::move(physicalProvider), std::move(mirrorOperation)));
}

HostDisplayManager::HostDisplayManager(std::shared_ptr<Executor> mainQueue,
                                       std::shared_ptr<DisplaySystem> system,
                                       std::shared_ptr<VirtualDisplayBackend> backend,
                                       PhysicalProvider physicalProvider,
                                       MirrorOperation mirrorOperation)
    : main_(std::move(mainQueue)), system_(std::move(system)), backend_(std::move(backend)),
      physicalProvider_(std::move(physicalProvider)), mirrorOperation_(std::move(mirrorOperation)) {
  // The defaults capture the member system_, because the constructor's parameter has already been
  // moved from. They hold their own shared pointer and not `this`.
  if (!physicalProvider_)
    physicalProvider_ = [system = system_] { return physicalDisplays(*system); };
  if (!mirrorOperation_)
    mirrorOperation_ = [system = system_](const std::vector<DisplayID>& displays,
                                          DisplayID target) {
      return system->configureMirroring(displays, target);
    };
}

std::vector<DisplayID> HostDisplayManager::physicalDisplays(DisplaySystem& system) {
  std::vector<DisplayID> result;
  // Virtual displays of the host's own are left out, so they are neither offered as monitors nor
  // picked as mirroring sources.
  for (DisplayID id : system.onlineDisplays())
    if (!system.isOwnVirtualDisplay(id))
      result.push_back(id);
  return result;
}

std::vector<DisplayManager::Monitor> HostDisplayManager::monitors(DisplaySystem& system) {
  auto displays = physicalDisplays(system);
  const auto main = system.mainDisplay();
  // Moves the main display to the front and keeps the order of the others: 3, 5, 7 with main 5
  // becomes 5, 3, 7. Without a main display the order is unchanged.
  std::stable_partition(displays.begin(), displays.end(),
                        [&](DisplayID id) { return main && id == *main; });
  std::vector<Monitor> result;
  for (DisplayID id : displays) {
    auto name = system.name(id);
    result.push_back({system.identifier(id), name ? *name : "Display " + std::to_string(id), id});
  }
  return result;
}

// Finds the display whose identifier equals the stored monitor ID. Without an ID or a match it
// answers nullopt and does not pick a substitute; that is left to the caller.
std::optional<DisplayID>
HostDisplayManager::monitorDisplay(DisplaySystem& system, const std::optional<std::string>& id,
                                   const std::vector<DisplayID>& displays) {
  if (!id || displays.empty())
    return std::nullopt;
  for (DisplayID display : displays)
    if (system.identifier(display) == *id)
      return display;
  return std::nullopt;
}

std::vector<DisplayManager::Monitor> HostDisplayManager::monitors() const {
  return monitors(*system_);
}

std::optional<DisplayID> HostDisplayManager::virtualDisplayID() const {
  if (!virtualDisplay_)
    return std::nullopt;
  return virtualDisplay_->displayID();
}

bool HostDisplayManager::online(DisplayID display) {
  return contains(system_->onlineDisplays(), display);
}

void HostDisplayManager::prepareDisplay(SessionDisplayMode mode,
                                        std::optional<std::string> monitorID,
                                        std::optional<ScreenSize> deviceScreen,
                                        std::int64_t frameRate, bool fill,
                                        std::function<void(PrepareResult)> completion) {
  auto request = std::make_shared<Request>();
  // Raising the generation makes earlier unfinished requests stale. They are not completed here
  // but at their next poll, with the cancelled text.
  request->number = ++displayGeneration_;
  request->mode = mode;
  request->fill = fill;
  request->screen = deviceScreen;
  request->framesPerSecond = frameRate;
  request->monitor = std::move(monitorID);
  request->completion = std::move(completion);
  requests_.push_back(request);
  log().notice(requestFormat, request->number, fill, deviceScreen ? deviceScreen->width : 0,
               deviceScreen ? deviceScreen->height : 0, frameRate);
  request->physical = physicalProvider_();

  // Shares what is already there. Mirroring goes before the virtual display, because
  // releaseMirroring needs that display's ID to recognise which displays still mirror it.
  auto shareExisting = [this, request] {
    releaseMirroring();
    dropVirtualDisplay();
    complete(request, std::optional<PreparedDisplay>(PreparedDisplay{
                          monitorDisplay(*system_, request->monitor, request->physical), false}));
  };
  if (!backend_ || !backend_->isSupported()) {
    shareExisting();
    return;
  }
  if (mode == SessionDisplayMode::separate || fill) {
    const auto shape = DisplayShape::size(deviceScreen, fill);
    const auto id = ensureVirtualDisplay(shape.width, shape.height, frameRate);
    // No virtual display is left here, since a failed resize has already dropped the old one.
    // There is nothing to release, and the request is answered at once, without the polling of
    // fallback().
    if (!id) {
      complete(request, std::optional<PreparedDisplay>(PreparedDisplay{
                            monitorDisplay(*system_, request->monitor, request->physical), false}));
      return;
    }
    // Passes virtualRefreshRate_ and not the requested rate, because the display runs at 60 or 120
    // only: a request for 30 frames waits for a 60 Hz mode.
    waitUntilReady(request, *id, shape.width, shape.height, virtualRefreshRate_,
                   [this, request, id = *id](WaitResult result) {
                     if (result == WaitResult::ready)
                       afterReady(request, id);
                     else if (result == WaitResult::failed)
                       fallback(request, id,
                                monitorDisplay(*system_, request->monitor, request->physical));
                     else
                       completeWith(request, result, std::nullopt);
                   });
    return;
  }
  // Main mode without fill: an existing physical display is enough, and a virtual display from an
  // earlier request is dropped.
  if (!request->physical.empty()) {
    shareExisting();
    return;
  }
  // A computer without a monitor still gets a screen to share.
  const auto id =
      ensureVirtualDisplay(DisplayShape::headlessWidth, DisplayShape::headlessHeight, frameRate);
  if (!id) {
    complete(request, std::optional<PreparedDisplay>(PreparedDisplay{std::nullopt, false}));
    return;
  }
  // There is no physical display to fall back to, so a failed wait here ends the request with the
  // error text.
  waitUntilReady(
      request, *id, DisplayShape::headlessWidth, DisplayShape::headlessHeight, virtualRefreshRate_,
      [this, request, id = *id](WaitResult result) { completeWith(request, result, id); });
}

// Second stage, once the virtual display has its mode. With fill and at least one other display
// online, those displays are mirrored onto it; otherwise it stands alone and must pass the pointer
// check.
void HostDisplayManager::afterReady(const std::shared_ptr<Request>& request, DisplayID id) {
  std::vector<DisplayID> others;
  for (DisplayID display : physicalProvider_())
    if (display != id && online(display))
      others.push_back(display);
  if (!request->fill || others.empty()) {
    // Unmirrored, the display is one of its own: the device's pointer must be able to enter it.
    if (!backend_->pointerCanEnter(id)) {
      log().error(pointerHeldOutFormat, id);
      fallback(request, id, monitorDisplay(*system_, request->monitor, request->physical));
      return;
    }
    // An earlier fill request may have left displays mirroring this same virtual display when it
    // was reused or resized; they become separate again.
    releaseMirroring();
    complete(request, std::optional<PreparedDisplay>(PreparedDisplay{id, request->fill}));
    return;
  }
  // Two independent chains start here: requestMirroring sends and repeats the order, while
  // waitForMirroring watches the result. Only the second one completes the request, so a rejected
  // order can still succeed on a retry.
  requestMirroring(others, id, request->number, 0);
  waitForMirroring(request, others, id, [this, request, id](WaitResult result) {
    if (result == WaitResult::ready)
      complete(request, std::optional<PreparedDisplay>(PreparedDisplay{id, true}));
    else if (result == WaitResult::failed)
      fallback(request, id, monitorDisplay(*system_, request->monitor, request->physical));
    else
      completeWith(request, result, std::nullopt);
  });
}

// Returns a virtual display of the given size, trying the cheapest way first: keep the current one
// if size and rate match, else resize it, else drop it and create a new one. Returns nullopt only
// when creation fails, and then no virtual display is left.
std::optional<DisplayID> HostDisplayManager::ensureVirtualDisplay(std::int64_t width,
                                                                  std::int64_t height,
                                                                  std::int64_t framesPerSecond) {
  // Just two rates are used: 90 frames per second gives 60, and 144 gives 120.
  const double rate = framesPerSecond >= 120 ? 120 : 60;
  // Sizes come from `DisplayShape`, always within 2 … 2560 points.
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  bool resized = false;
  if (virtualDisplay_) {
    const DisplayID id = virtualDisplay_->displayID();
    const auto frame = system_->bounds(id);
    if (frame && static_cast<std::int64_t>(frame->width) == width &&
        static_cast<std::int64_t>(frame->height) == height && virtualRefreshRate_ == rate)
      return id;
    if (virtualDisplay_->resize(w, h, true, rate)) {
      resized = true;
    } else {
      // Released while virtualDisplay_ still exists; after the drop, releaseMirroring could no
      // longer tell which displays mirror it and would only clear its list.
      releaseMirroring();
      dropVirtualDisplay();
    }
  }
  if (!resized) {
    auto display = TamberlynVirtualDisplay::create(backend_, std::string(virtualDisplayName), w, h,
                                                   true, rate);
    if (!display)
      return std::nullopt;
    virtualDisplay_ = std::move(display);
    // Counts creations, not resizes, so a wait tied to the previous display sees that it was
    // replaced.
    ++virtualInstance_;
  }
  virtualRefreshRate_ = rate;
  const DisplayID id = virtualDisplay_->displayID();
  (void)chooseMode(id, width, height, rate);
  return id;
}

// Sets the best mode of exactly this point size. Preference goes to the full pixel width at the
// wanted rate, then that pixel width at another rate, then the first mode of the size. It answers
// false when the system lists no such size yet, which lets waitUntilReady try again.
bool HostDisplayManager::chooseMode(DisplayID display, std::int64_t width, std::int64_t height,
                                    double rate) {
  std::vector<DisplayModeInfo> kept;
  for (const auto& mode : system_->allModes(display))
    if (mode.pointWidth == width && mode.pointHeight == height)
      kept.push_back(mode);
  if (kept.empty())
    return false;
  const std::int64_t pixelWidth = width * (backend_ ? backend_->backingScale() : 1);
  auto chosen = std::find_if(kept.begin(), kept.end(), [&](const DisplayModeInfo& mode) {
    // With width 1000 and scale 2 this needs 2000 pixels. The rate may differ by less than 1, so
    // 119.88 passes for 120.
    return mode.pixelWidth == pixelWidth && std::abs(mode.refreshRate - rate) < 1;
  });
  if (chosen == kept.end())
    chosen = std::find_if(kept.begin(), kept.end(), [&](const DisplayModeInfo& mode) {
      return mode.pixelWidth == pixelWidth;
    });
  if (chosen == kept.end())
    chosen = kept.begin();
  return system_->setMode(display, *chosen);
}

// A wait is stale when a newer request exists or when the virtual display it was started for is
// gone or replaced. With display 0 only the generation counts.
bool HostDisplayManager::stale(const Request& request) const {
  if (request.number != displayGeneration_)
    return true;
  if (request.display == 0)
    return false;
  return !virtualDisplay_ || virtualDisplay_->displayID() != request.display ||
         virtualInstance_ != request.instance;
}

// Runs `good` at once and then at each interval until it holds on two polls in a row, so a state
// that shows up briefly during a display change isn't accepted. Good on polls 3 and 4 ends as
// ready at poll 4; a first good answer on the last allowed poll still ends as failed.
void HostDisplayManager::poll(const std::shared_ptr<Request>& request, Duration interval,
                              int maxPolls, std::function<bool()> good, WaitDone done) {
  struct State {
    int polls = 0;
    bool previousGood = false;
  };
  auto state = std::make_shared<State>();
  // The step refers to itself weakly, since a strong pointer inside its own closure would never be
  // freed. The pending timer holds the strong one and so keeps the step alive between polls.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, request, interval, maxPolls, good = std::move(good), done = std::move(done), state,
           weakStep = std::weak_ptr<std::function<void()>>(step)] {
    // Checked before `good`, so a superseded request no longer touches the display modes.
    if (stale(*request)) {
      done(WaitResult::cancelled);
      return;
    }
    ++state->polls;
    const bool now = good();
    if (now && state->previousGood) {
      done(WaitResult::ready);
      return;
    }
    state->previousGood = now;
    if (state->polls >= maxPolls) {
      done(WaitResult::failed);
      return;
    }
    request->timer = main_->after(interval, [weak = weak_from_this(), step = weakStep.lock()] {
      if (weak.lock() && step)
        (*step)();
    });
  };
  (*step)();
}

void HostDisplayManager::waitUntilReady(const std::shared_ptr<Request>& request, DisplayID id,
                                        std::int64_t width, std::int64_t height, double rate,
                                        WaitDone done) {
  // Set before poll() starts, because its first stale() check runs at once and reads both fields.
  request->display = id;
  request->instance = virtualInstance_;
  const std::int64_t scale = backend_ ? backend_->backingScale() : 1;
  // Shared across polls so that the mode is set until it succeeds once and is then left alone,
  // while later polls only check whether it took effect.
  auto chose = std::make_shared<bool>(false);
  poll(
      request, readyPollInterval, readyPolls,
      [this, id, width, height, rate, scale, chose] {
        if (!*chose)
          *chose = chooseMode(id, width, height, rate);
        const auto mode = system_->currentMode(id);
        // Pixels are checked as well as points: 1000x700 points at scale 2 must show 2000x1400
        // pixels, so a low-resolution mode of the same point size doesn't count.
        return system_->isActive(id) && mode && mode->pointWidth == width &&
               mode->pointHeight == height && mode->pixelWidth == width * scale &&
               mode->pixelHeight == height * scale;
      },
      std::move(done));
}

// Orders the mirroring and checks again after an interval, even when the order reported no error.
// It stops once every display mirrors the target, the retries are used up, or the request or its
// virtual display has been replaced. Counting from retry 0, the order goes out at most
// mirrorRetries + 1 times.
void HostDisplayManager::requestMirroring(std::vector<DisplayID> displays, DisplayID target,
                                          std::int64_t request, int retry) {
  if (request != displayGeneration_ || !virtualDisplay_ || virtualDisplay_->displayID() != target)
    return;
  if (std::all_of(displays.begin(), displays.end(),
                  [&](DisplayID id) { return system_->mirroredDisplay(id) == target; })) {
    mirrored_ = std::move(displays);
    return;
  }
  if (const auto error = mirrorOperation_(displays, target); error != 0)
    log().error(mirrorRejectedFormat, error);
  // Recorded even after an error, since some displays may have been switched. releaseMirroring
  // later checks each one before undoing anything.
  mirrored_ = displays;
  if (retry >= mirrorRetries)
    return;
  mirrorRetry_ =
      main_->after(mirrorRetryInterval, [weak = weak_from_this(), displays = std::move(displays),
                                         target, request, retry] {
        if (auto self = weak.lock())
          self->requestMirroring(displays, target, request, retry + 1);
      });
}

void HostDisplayManager::waitForMirroring(const std::shared_ptr<Request>& request,
                                          std::vector<DisplayID> displays, DisplayID target,
                                          WaitDone done) {
  poll(
      request, mirrorPollInterval, mirrorPolls,
      [this, displays = std::move(displays), target] {
        // Displays unplugged during the wait no longer count: of 2 and 3, if 3 goes offline, 2
        // alone decides. If none is left the poll isn't good, because all_of would be true for an
        // empty list.
        std::vector<DisplayID> still;
        for (DisplayID id : displays)
          if (online(id))
            still.push_back(id);
        return system_->isActive(target) && !still.empty() &&
               std::all_of(still.begin(), still.end(),
                           [&](DisplayID id) { return system_->mirroredDisplay(id) == target; });
      },
      [request, target, done = std::move(done)](WaitResult result) {
        if (result == WaitResult::ready)
          log().notice(readyFormat, target, request->number);
        done(result);
      });
}

// Gives up the virtual display and polls for an active existing one, preferring the wanted
// monitor, then the main display, then the first found. After fallbackPolls unsuccessful looks it
// creates a virtual display of headless size; if that fails too, the request ends with the error
// text, so fallback is not entered twice.
void HostDisplayManager::fallback(const std::shared_ptr<Request>& request, DisplayID virtualID,
                                  std::optional<DisplayID> preferred) {
  releaseMirroring();
  dropVirtualDisplay();
  // Without this reset, stale() would take the drop just above for a lost display and cancel the
  // request.
  request->display = 0;
  auto polls = std::make_shared<int>(0);
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, request, virtualID, preferred, polls,
           weakStep = std::weak_ptr<std::function<void()>>(step)] {
    if (stale(*request)) {
      completeWith(request, WaitResult::cancelled, std::nullopt);
      return;
    }
    if (*polls == fallbackPolls) {
      // Nothing else to show: a display of the host's own.
      const auto id = ensureVirtualDisplay(DisplayShape::headlessWidth,
                                           DisplayShape::headlessHeight, request->framesPerSecond);
      if (!id) {
        completeWith(request, WaitResult::failed, std::nullopt);
        return;
      }
      waitUntilReady(request, *id, DisplayShape::headlessWidth, DisplayShape::headlessHeight,
                     virtualRefreshRate_, [this, request, id = *id](WaitResult result) {
                       completeWith(request, result, id);
                     });
      return;
    }
    ++*polls;
    std::vector<DisplayID> candidates;
    for (DisplayID id : physicalProvider_())
      if (id != virtualID && online(id) && system_->isActive(id))
        candidates.push_back(id);
    const auto main = system_->mainDisplay();
    if (!candidates.empty()) {
      DisplayID chosen = candidates.front();
      if (preferred && contains(candidates, *preferred))
        chosen = *preferred;
      else if (main && contains(candidates, *main))
        chosen = *main;
      log().notice(fallbackFormat, chosen);
      complete(request, std::optional<PreparedDisplay>(PreparedDisplay{chosen, false}));
      return;
    }
    // Accepts a main display that physicalProvider_ didn't list, as long as it is active and isn't
    // the dropped one.
    if (main && *main != 0 && *main != virtualID && system_->isActive(*main)) {
      complete(request, std::optional<PreparedDisplay>(PreparedDisplay{*main, false}));
      return;
    }
    request->timer =
        main_->after(fallbackPollInterval, [weak = weak_from_this(), step = weakStep.lock()] {
          if (weak.lock() && step)
            (*step)();
        });
  };
  (*step)();
}

// Ends mirroring only for displays that still mirror our virtual display, so an arrangement
// changed in the meantime is left alone. The list is cleared in either case, which makes a second
// call harmless.
void HostDisplayManager::releaseMirroring() {
  if (mirrored_.empty())
    return;
  std::vector<DisplayID> still;
  if (virtualDisplay_)
    for (DisplayID id : mirrored_)
      if (system_->mirroredDisplay(id) == virtualDisplay_->displayID())
        still.push_back(id);
  if (!still.empty())
    (void)system_->configureMirroring(still, 0);
  mirrored_.clear();
}

// A request still waiting on the virtual display finds it gone at its next poll and ends as
// cancelled.
void HostDisplayManager::releaseVirtualDisplay() {
  releaseMirroring();
  dropVirtualDisplay();
}

// Leaves mirrored_ untouched, so callers run releaseMirroring first.
void HostDisplayManager::dropVirtualDisplay() {
  virtualDisplay_.reset();
}

// Turns the end of a wait into an answer. `id` matters only for ready, and the prepared display is
// then marked as not filling; fill results go to complete() directly.
void HostDisplayManager::completeWith(const std::shared_ptr<Request>& request, WaitResult result,
                                      std::optional<DisplayID> id) {
  switch (result) {
  case WaitResult::ready:
    complete(request, std::optional<PreparedDisplay>(PreparedDisplay{id, false}));
    return;
  case WaitResult::failed:
    complete(request, std::string(preparationErrorText));
    return;
  case WaitResult::cancelled:
    complete(request, std::string(cancelledText));
    return;
  }
}

void HostDisplayManager::complete(const std::shared_ptr<Request>& request, PrepareResult result) {
  if (request->done)
    return;
  // All bookkeeping is finished before the completion runs, and the completion is moved out of the
  // request first. The callback can therefore start another prepareDisplay without meeting this
  // request half finished.
  request->done = true;
  request->timer.cancel();
  std::erase(requests_, request);
  auto completion = std::move(request->completion);
  if (completion)
    completion(std::move(result));
}

} // namespace tamberlyn
