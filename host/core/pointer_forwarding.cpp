/*
 * Polls the cursor picture and pointer location on a repeating timer and turns differences from
 * the remembered samples into control messages. `start` picks the display and clears those
 * samples. Each `tick` checks session, services and bounds before it counts itself, so idle ticks
 * don't advance the picture's cadence.
 */
#include "host/core/pointer_forwarding.h"

#include <cmath>

namespace tamberlyn {

std::shared_ptr<PointerForwarding>
PointerForwarding::create(std::shared_ptr<Executor> main, std::shared_ptr<CursorSource> cursor,
                          std::shared_ptr<PointerLocator> locator,
                          std::shared_ptr<DisplayBounds> displays) {
  return std::shared_ptr<PointerForwarding>(new PointerForwarding(
      std::move(main), std::move(cursor), std::move(locator), std::move(displays)));
}

PointerForwarding::PointerForwarding(std::shared_ptr<Executor> main,
                                     std::shared_ptr<CursorSource> cursor,
                                     std::shared_ptr<PointerLocator> locator,
                                     std::shared_ptr<DisplayBounds> displays)
    : main_(std::move(main)), cursor_(std::move(cursor)), locator_(std::move(locator)),
      displays_(std::move(displays)) {}

void PointerForwarding::start(std::uint32_t display) {
  display_ = display;
  lastShape_.reset();
  lastPoint_.reset();
  timer_.cancel();
  // A late pointer sample is harmless; a few milliseconds let the loop batch wake-ups.
  constexpr Duration leeway = std::chrono::milliseconds(5);
  timer_ = main_->every(period, period, leeway, [weak = weak_from_this()] {
    if (const auto self = weak.lock())
      self->tick();
  });
}

void PointerForwarding::stop() {
  timer_.cancel();
}

void PointerForwarding::tick() {
  if (!hasActiveSession || !hasActiveSession())
    return;
  // A desktop without these services (a headless host) has no pointer to forward.
  if (!displays_ || !cursor_ || !locator_)
    return;
  const auto bounds = displays_->bounds(display_);
  // The negated comparisons reject NaN as well as zero and negative sizes; both values are
  // divisors below.
  if (!bounds || !(bounds->width > 0) || !(bounds->height > 0))
    return;

  ++ticks_;
  // Counts 1, 4 and 7 sample the picture, so the first counted tick already does.
  if (ticks_ % shapeEvery == 1) {
    auto cursor = cursor_->currentCursor();
    if (cursor && (!lastShape_ || *lastShape_ != cursor->png)) {
      // Must stay ahead of the send, which moves the bytes out of `cursor`.
      lastShape_ = cursor->png;
      if (send) {
        send(ControlMessage::PointerShape{PointerShape{std::move(cursor->png), cursor->width,
                                                       cursor->height, cursor->hotSpotX,
                                                       cursor->hotSpotY, bounds->width}});
      }
    }
  }

  const auto location = locator_->pointerLocation();
  if (!location || !bounds->contains(location->x, location->y))
    return;
  // Measured from the last accepted point, so slow drift adds up: steps of 0.2 along one axis pass
  // on the third, at 0.6. The axes are tested separately, so a move of 0.4 on both is held back.
  if (lastPoint_ && std::abs(location->x - lastPoint_->x) < minimumMove &&
      std::abs(location->y - lastPoint_->y) < minimumMove) {
    return;
  }
  lastPoint_ = location;
  if (send) {
    // With a display at x 1920 and 1920 wide, a pointer at x 2880 gives 0.5.
    send(ControlMessage::PointerPosition{(location->x - bounds->x) / bounds->width,
                                         (location->y - bounds->y) / bounds->height});
  }
}

} // namespace tamberlyn
