#pragma once
// Draws a pointer's picture over a captured screen picture, as the screen captures show the
// pointer where the compositor or X server leaves it out of the pixels.
#include <cstdint>
#include <vector>

namespace tamberlyn {

// A picture of 4 bytes a pixel: blue, green, red, unused in memory (or red first with `rgb`).
struct PixelPlane {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  bool rgb = false;
};

// The pointer's premultiplied ARGB picture with its top-left corner at (x, y) in the plane.
struct CursorOverlay {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  const std::uint32_t* argb = nullptr;
};

// Blends the overlay over the plane, clipped to it. With `saved`, the pixels it covers are kept
// there first, for `restoreUnderCursor`.
void drawCursorOver(const PixelPlane& plane, const CursorOverlay& cursor,
                    std::vector<std::uint32_t>* saved = nullptr);
// Puts back what `drawCursorOver` kept for the same plane and overlay.
void restoreUnderCursor(const PixelPlane& plane, const CursorOverlay& cursor,
                        const std::vector<std::uint32_t>& saved);

} // namespace tamberlyn
