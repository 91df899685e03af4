/*
 * Turns pencil samples into input events through two separate state machines. PencilInputStream
 * first checks the phase against its contact and range state, then forwards the sample or emulates
 * the left button. PencilControlInput holds back the button press until a touch proves to be a
 * drag, or sends a whole click when it ends as a tap. Nothing here runs a timer: the caller
 * decides when to call hold() during a touch and supplies the times that double taps are measured
 * with.
 */
#include "kit/protocol/pencil_input.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tamberlyn {

namespace {

constexpr double doubleTapInterval = 0.4;

InputEvent move(const PencilSample& s) {
  return InputEvent::PointerMove{s.x, s.y};
}

InputEvent button(MouseButton which, bool down, double x, double y, std::int64_t clicks) {
  return InputEvent::PointerButton{which, down, x, y, clicks};
}

} // namespace

std::string_view rawValue(PencilMode value) {
  switch (value) {
  case PencilMode::automatic:
    return "automatic";
  case PencilMode::drawing:
    return "drawing";
  case PencilMode::control:
    return "control";
  }
  return {};
}

std::optional<PencilMode> pencilModeFromRawValue(std::string_view text) {
  for (const auto mode : allPencilModes) {
    if (rawValue(mode) == text) {
      return mode;
    }
  }
  return std::nullopt;
}

std::vector<InputEvent> PencilInputStream::consume(const PencilSample& sample,
                                                   bool tabletSupported) {
  if (!sample.isValid()) {
    return {};
  }
  // Kept because the switch below clears contactActive_ on `exited`, while the mouse emulation
  // still has to know whether a pressed button needs releasing.
  const bool wasInContact = contactActive_;
  switch (sample.phase) {
  case PencilPhase::began:
    if (contactActive_)
      return {};
    contactActive_ = inRange_ = true;
    break;
  case PencilPhase::moved:
    if (!contactActive_)
      return {};
    break;
  case PencilPhase::hover:
    if (contactActive_)
      return {};
    inRange_ = true;
    break;
  case PencilPhase::exited:
    // Leaving is accepted from hover or contact. After `ended` the range flag is already clear, so
    // an `exited` right behind it is dropped.
    if (!inRange_)
      return {};
    contactActive_ = inRange_ = false;
    break;
  case PencilPhase::ended:
  case PencilPhase::cancelled:
    if (!contactActive_)
      return {};
    contactActive_ = inRange_ = false;
    break;
  }

  if (tabletSupported) {
    return {InputEvent::Pencil{sample}};
  }
  switch (sample.phase) {
  case PencilPhase::began:
    return {move(sample), button(MouseButton::left, true, sample.x, sample.y, 1)};
  case PencilPhase::moved:
  case PencilPhase::hover:
    return {move(sample)};
  case PencilPhase::ended:
  case PencilPhase::cancelled:
    return {button(MouseButton::left, false, sample.x, sample.y, 1)};
  case PencilPhase::exited:
    if (wasInContact) {
      return {button(MouseButton::left, false, sample.x, sample.y, 1)};
    }
    return {};
  }
  return {};
}

void PencilInputStream::reset() {
  // Only forgets state: no events are returned, so no button release comes from here, even during
  // contact.
  contactActive_ = inRange_ = false;
}

std::vector<InputEvent> PencilControlInput::consume(const PencilSample& sample, double at) {
  if (!sample.isValid()) {
    return {};
  }
  std::vector<InputEvent> out;
  switch (sample.phase) {
  case PencilPhase::began:
    if (contactActive_)
      return {};
    // lastTap_ is left alone here, so that the end of this touch can be matched with the previous
    // tap.
    dragging_ = menuShown_ = false;
    contactActive_ = true;
    origin_ = latest_ = sample;
    return {move(sample)};

  case PencilPhase::moved:
    if (!contactActive_ || !origin_)
      return {};
    latest_ = sample;
    // Either axis alone can start a drag: from x 0.50, 0.505 is still a tap and 0.51 is a drag.
    // After a long press the touch can no longer become one, though its moves are still sent.
    if (!dragging_ && !menuShown_ &&
        (std::abs(sample.x - origin_->x) > thresholdX ||
         std::abs(sample.y - origin_->y) > thresholdY)) {
      dragging_ = true;
      lastTap_.reset();
      // Pressed where the touch began, not where it crossed the threshold, so the drag takes hold
      // of what was under the tip first.
      out.push_back(button(MouseButton::left, true, origin_->x, origin_->y, 1));
    }
    out.push_back(move(sample));
    return out;

  case PencilPhase::hover:
    if (contactActive_)
      return {};
    return {move(sample)};

  case PencilPhase::ended:
  case PencilPhase::cancelled:
  case PencilPhase::exited:
    if (!contactActive_)
      return {};
    // Cancelling or leaving range also ends a drag with a release, so the left button does not
    // stay down.
    if (dragging_) {
      out.push_back(button(MouseButton::left, false, sample.x, sample.y, 1));
    } else if (sample.phase != PencilPhase::ended || menuShown_) {
      // A cancelled touch, or one that opened the menu, sends no click and cannot be the first
      // half of a double tap.
      lastTap_.reset();
    } else {
      // Measured from the end of one tap to the end of the next: taps ending at 10.0 and 10.3
      // close together count as double, while one at 10.5 is a new single tap. A time that runs
      // backwards never counts as double.
      const bool isDouble = lastTap_ && at >= lastTap_->time &&
                            at - lastTap_->time <= doubleTapInterval &&
                            std::abs(sample.x - lastTap_->point.x) <= thresholdX &&
                            std::abs(sample.y - lastTap_->point.y) <= thresholdY;
      const std::int64_t clicks = isDouble ? 2 : 1;
      out.push_back(button(MouseButton::left, true, sample.x, sample.y, clicks));
      out.push_back(button(MouseButton::left, false, sample.x, sample.y, clicks));
      if (isDouble) {
        // Forgotten so that a third quick tap starts again with one click.
        lastTap_.reset();
      } else {
        lastTap_ = Tap{sample, at};
      }
    }
    // dragging_ and menuShown_ may stay set; they are consulted only during contact, and the next
    // `began` clears them.
    contactActive_ = false;
    origin_.reset();
    latest_.reset();
    return out;
  }
  return {};
}

std::vector<InputEvent> PencilControlInput::hold() {
  if (!contactActive_ || dragging_ || menuShown_ || !latest_) {
    return {};
  }
  // Makes a second call do nothing and keeps the end of this touch from adding a left click.
  menuShown_ = true;
  lastTap_.reset();
  return {button(MouseButton::right, true, latest_->x, latest_->y, 1),
          button(MouseButton::right, false, latest_->x, latest_->y, 1)};
}

void PencilControlInput::reset() {
  contactActive_ = false;
  origin_.reset();
  latest_.reset();
  dragging_ = menuShown_ = false;
  lastTap_.reset();
}

PencilTilt PencilGeometry::tilt(double altitude, double azimuth) {
  if (!std::isfinite(altitude) || !std::isfinite(azimuth)) {
    return {};
  }
  constexpr double halfPi = std::numbers::pi / 2;
  // Keeps the sine at or above zero, so both results stay within -1 to 1, the range
  // PencilSample::isValid accepts.
  const double alt = std::clamp(altitude, 0.0, halfPi);
  // Cosine and sine leave tiny remainders where the exact result is 0. With the pencil flat,
  // sin(alt) is 0 and atan2 would turn such a remainder into full tilt on the wrong axis.
  const auto flush = [](double v) { return std::abs(v) < 1e-12 ? 0.0 : v; };
  const double e = flush(std::cos(azimuth) * std::cos(alt));
  const double f = flush(std::sin(azimuth) * std::cos(alt));
  // Each axis is the lean from upright as a share of a right angle: altitude pi/4 with azimuth 0
  // gives (0.5, 0).
  return {std::atan2(e, std::sin(alt)) / halfPi, std::atan2(f, std::sin(alt)) / halfPi};
}

} // namespace tamberlyn
