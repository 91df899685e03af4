#pragma once
// Device side: turning stylus readings into input events. PencilInputStream forwards samples (or
// emulates the left mouse button where the host takes no pencil events); PencilControlInput uses
// the pencil as a pointer with taps, drags, double taps and a long press.
#include "kit/protocol/input_event.h"
#include "kit/protocol/pencil_sample.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlyn {

// The device's choice of pencil behaviour.
enum class PencilMode { automatic, drawing, control };
inline constexpr std::array<PencilMode, 3> allPencilModes = {
    PencilMode::automatic, PencilMode::drawing, PencilMode::control};
std::string_view rawValue(PencilMode value);
std::optional<PencilMode> pencilModeFromRawValue(std::string_view text);

class PencilInputStream {
public:
  // The tip is down.
  bool contactActive() const { return contactActive_; }

  // The events to send for one reading (often none). Invalid samples and samples out of order
  // (a second `began`, a `moved` without contact, …) are dropped without changing state.
  std::vector<InputEvent> consume(const PencilSample& sample, bool tabletSupported);
  void reset();

private:
  bool contactActive_ = false;
  bool inRange_ = false; // touching or hovering
};

class PencilControlInput {
public:
  // How far, as a fraction of width and height, a touch may wander and still count as a tap.
  double thresholdX = 0.008;
  double thresholdY = 0.008;

  bool contactActive() const { return contactActive_; }

  // `at`: the reading's time in seconds on a monotonic clock.
  std::vector<InputEvent> consume(const PencilSample& sample, double at);
  // The tip has rested long enough for a long press: a secondary click, once per touch.
  std::vector<InputEvent> hold();
  // Clears all state but keeps the thresholds.
  void reset();

private:
  struct Tap {
    PencilSample point;
    double time = 0;
  };

  bool contactActive_ = false;
  std::optional<PencilSample> origin_;
  std::optional<PencilSample> latest_;
  bool dragging_ = false;
  bool menuShown_ = false;
  std::optional<Tap> lastTap_;
};

struct PencilTilt {
  double x = 0;
  double y = 0;
  friend bool operator==(const PencilTilt&, const PencilTilt&) = default;
};

namespace PencilGeometry {
// Stylus altitude and azimuth (radians) to the sample's tiltX and tiltY: upright gives (0, 0),
// lying flat along azimuth 0 gives (1, 0). Non-finite input gives (0, 0).
PencilTilt tilt(double altitude, double azimuth);
} // namespace PencilGeometry

} // namespace tamberlyn
