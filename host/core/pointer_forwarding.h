#pragma once
// Carries the computer's pointer to the active device while that device draws the pointer
// itself: every 1/30 s it samples the pointer's location, every third tick the cursor picture,
// and sends a `pointerShape` when the picture's PNG bytes change and a `pointerPosition`
// (normalised to the streamed display) when the pointer moved at least half a point.
//
// Main thread only. The host controller owns it: it sets the two callbacks, calls `start` when
// the active session reports that it streams a display and the device draws the pointer, and
// `stop` when the session ends. The timer holds this object weakly. Absent services (a headless
// host) make every tick do nothing.
#include "kit/protocol/control_message.h"
#include "kit/runtime/executor.h"
#include "platform/cursor_source.h"
#include "platform/display_bounds.h"
#include "platform/pointer_locator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

class PointerForwarding final : public std::enable_shared_from_this<PointerForwarding> {
public:
  static constexpr Duration period = std::chrono::nanoseconds(1'000'000'000 / 30);
  // The picture is sampled on every third tick (ten times a second).
  static constexpr std::int64_t shapeEvery = 3;
  // Smaller moves than this, in points, are not sent.
  static constexpr double minimumMove = 0.5;

  static std::shared_ptr<PointerForwarding> create(std::shared_ptr<Executor> main,
                                                   std::shared_ptr<CursorSource> cursor,
                                                   std::shared_ptr<PointerLocator> locator,
                                                   std::shared_ptr<DisplayBounds> displays);

  // True while there is an active session to send to.
  std::function<bool()> hasActiveSession;
  // Sends a `pointerShape` or `pointerPosition` message to the active session.
  std::function<void(ControlMessage)> send;

  // (Re)starts sampling for `display` (an id the display bounds know) and forgets the last
  // picture and location, so the next samples send both again.
  void start(std::uint32_t display);
  // Drops the timer; nothing else changes.
  void stop();
  bool isRunning() const { return timer_.isArmed(); }
  // One sample: the timer's body.
  void tick();

  std::uint32_t display() const { return display_; }
  // Ticks since construction; never reset, so a restart's first picture comes within three.
  std::int64_t ticks() const { return ticks_; }
  const std::optional<Bytes>& lastShape() const { return lastShape_; }
  const std::optional<ScreenPoint>& lastPoint() const { return lastPoint_; }

private:
  PointerForwarding(std::shared_ptr<Executor> main, std::shared_ptr<CursorSource> cursor,
                    std::shared_ptr<PointerLocator> locator,
                    std::shared_ptr<DisplayBounds> displays);

  std::shared_ptr<Executor> main_;
  std::shared_ptr<CursorSource> cursor_;
  std::shared_ptr<PointerLocator> locator_;
  std::shared_ptr<DisplayBounds> displays_;
  TimerHandle timer_;
  std::uint32_t display_ = 0;
  std::int64_t ticks_ = 0;
  std::optional<Bytes> lastShape_;
  std::optional<ScreenPoint> lastPoint_;
};

} // namespace tamberlyn
