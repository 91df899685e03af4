#pragma once
// The system's current pointer picture, as a device that draws the pointer itself needs it.
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <optional>

namespace tamberlyn {

struct CursorImage {
  Bytes png;        // straight-alpha RGBA picture, PNG-encoded
  double width = 0; // picture size in points
  double height = 0;
  double hotSpotX = 0; // the hot spot, from the picture's top-left corner
  double hotSpotY = 0;
  std::uint64_t serial = 0; // changes whenever the system's cursor changes
};

class CursorSource {
public:
  virtual ~CursorSource() = default;
  // The current cursor; nothing when there is none or it cannot be read or encoded.
  virtual std::optional<CursorImage> currentCursor() = 0;
};

} // namespace tamberlyn
