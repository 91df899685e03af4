#pragma once
// Where the system pointer is, in global display coordinates: origin at the top left, y
// downwards, in points.
#include <optional>

namespace tamberlyn {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

class PointerLocator {
public:
  virtual ~PointerLocator() = default;
  // Nothing when the location cannot be read.
  virtual std::optional<ScreenPoint> pointerLocation() = 0;
};

} // namespace tamberlyn
