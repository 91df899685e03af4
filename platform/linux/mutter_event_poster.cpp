#include "platform/linux/mutter_event_poster.h"

#include "kit/runtime/log.h"

#include <xkbcommon/xkbcommon.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("input");
  return instance;
}

// The compositor types a keysym only where its layout has that very keysym, and layouts name
// their characters by their usual keysyms (Cyrillic_zhe, EuroSign), not by the Unicode keysym
// text is given as: a character with a usual keysym goes by it.
std::uint32_t layoutKeysym(unsigned long keysym) {
  constexpr unsigned long unicodeKeysyms = 0x01000000;
  if ((keysym & 0xFF000000) != unicodeKeysyms)
    return static_cast<std::uint32_t>(keysym);
  const xkb_keysym_t usual = xkb_utf32_to_keysym(static_cast<std::uint32_t>(keysym & 0x00FFFFFF));
  return usual != XKB_KEY_NoSymbol ? usual : static_cast<std::uint32_t>(keysym);
}

} // namespace

std::unique_ptr<MutterEventPoster>
MutterEventPoster::create(const std::optional<std::string>& busAddress,
                          std::shared_ptr<MutterDisplayConfig> displays,
                          std::shared_ptr<DesktopLockWatch> lock) {
  if (!displays)
    displays = MutterDisplayConfig::open(busAddress);
  if (!displays)
    return nullptr;
  return std::unique_ptr<MutterEventPoster>(
      new MutterEventPoster(std::move(displays), busAddress, std::move(lock)));
}

MutterEventPoster::~MutterEventPoster() = default;

void MutterEventPoster::forgetBounds() {
  session_.reset();
  targets_.clear();
}

bool MutterEventPoster::ensureSession() {
  // The host's own display comes and goes with the lock screen: a session made before its
  // monitor was made again has no stream to move on it.
  if (session_ && !session_->closed() && displays_->ownChanges() == ownChanges_)
    return true;
  session_.reset();
  targets_.clear();
  // The shell refuses every session at its lock screen: asking would cost a round trip and a log
  // line per event.
  if (lock_ && lock_->locked())
    return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextAttempt_)
    return false;
  // A refusal is tried again at most twice a second, and told once.
  const auto refused = [this, now](const std::string& problem) {
    if (!refused_)
      log().error("the compositor refused input: {}", logPublic(problem));
    refused_ = true;
    nextAttempt_ = now + std::chrono::milliseconds(500);
    return false;
  };
  std::string problem;
  const auto changes = displays_->ownChanges();
  auto session = MutterRemoteSession::open(problem, busAddress_);
  if (!session)
    return refused(problem);
  std::vector<Target> targets;
  for (auto& monitor : displays_->monitors()) {
    const auto stream =
        session->recordMonitor(monitor.connector, MutterRemoteSession::CursorMode::hidden);
    if (stream)
      targets.push_back(Target{std::move(monitor), *stream});
  }
  if (targets.empty() || !session->start(problem))
    return refused(problem.empty() ? std::string("no monitor to move on") : problem);
  refused_ = false;
  ownChanges_ = changes;
  session_ = std::move(session);
  targets_ = std::move(targets);
  return true;
}

std::optional<ScreenRect> MutterEventPoster::bounds(std::uint32_t displayID) {
  // The monitors as the input session was made with them: asked once per mapping, not per event.
  if (!ensureSession() || targets_.empty())
    return std::nullopt;
  const Target* found = &targets_.front();
  for (const auto& target : targets_)
    if (displayID == 0 ? target.monitor.primary
                       : displays_->idOf(target.monitor.connector) == displayID)
      found = &target;
  if (displayID != 0 && displays_->idOf(found->monitor.connector) != displayID)
    return std::nullopt;
  return ScreenRect{static_cast<double>(found->monitor.x), static_cast<double>(found->monitor.y),
                    static_cast<double>(found->monitor.width),
                    static_cast<double>(found->monitor.height)};
}

void MutterEventPoster::post(const PostedEvent& event) {
  if (!ensureSession())
    return;
  for (const auto& action : translation_.translate(event))
    perform(action);
}

void MutterEventPoster::perform(const XInputAction& action) {
  switch (action.kind) {
  case XInputAction::Kind::motion: {
    for (const auto& target : targets_) {
      const ScreenRect frame{
          static_cast<double>(target.monitor.x), static_cast<double>(target.monitor.y),
          static_cast<double>(target.monitor.width), static_cast<double>(target.monitor.height)};
      if (frame.contains(action.x, action.y)) {
        // The stream's coordinates are the monitor's own, from its top-left corner.
        if (session_->pointerMotionAbsolute(target.stream, action.x - target.monitor.x,
                                            action.y - target.monitor.y))
          displays_->pointer()->posted(
              {static_cast<double>(action.x), static_cast<double>(action.y)});
        return;
      }
    }
    return; // between monitors: nowhere to go
  }
  case XInputAction::Kind::button:
    switch (action.button) {
    case 1:
      session_->pointerButton(MutterRemoteSession::buttonLeft, action.down);
      return;
    case 2:
      session_->pointerButton(MutterRemoteSession::buttonMiddle, action.down);
      return;
    case 3:
      session_->pointerButton(MutterRemoteSession::buttonRight, action.down);
      return;
    default:
      // Wheel clicks come as press and release: the press is the step.
      if (!action.down)
        return;
      if (action.button == 4 || action.button == 5)
        session_->pointerAxisDiscrete(MutterRemoteSession::Axis::vertical,
                                      action.button == 4 ? -1 : 1);
      else if (action.button == 6 || action.button == 7)
        session_->pointerAxisDiscrete(MutterRemoteSession::Axis::horizontal,
                                      action.button == 6 ? -1 : 1);
      return;
    }
  case XInputAction::Kind::key:
    session_->keyboardKeysym(static_cast<std::uint32_t>(action.keysym), action.down);
    return;
  case XInputAction::Kind::text:
    for (const auto keysym : action.keysyms) {
      const auto typed = layoutKeysym(keysym);
      session_->keyboardKeysym(typed, true);
      session_->keyboardKeysym(typed, false);
    }
    return;
  }
}

} // namespace tamberlyn
