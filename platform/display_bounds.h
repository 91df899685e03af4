#pragma once
// The frame of one display in global display coordinates (origin at the top left, y downwards,
// points), looked up by the display id the display manager hands out.
#include <cstdint>
#include <optional>

namespace tamberlyn {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // The right and bottom edges belong to the neighbouring display.
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

class DisplayBounds {
public:
  virtual ~DisplayBounds() = default;
  // Nothing for an unknown (for instance just disconnected) display.
  virtual std::optional<ScreenRect> bounds(std::uint32_t displayID) = 0;
  // The display that holds the menu bar or the desktop's primary monitor; nothing when none.
  virtual std::optional<std::uint32_t> mainDisplay() = 0;
};

} // namespace tamberlyn
