/*
 * Blends a pointer's picture into a captured frame in place and can undo it afterwards. Drawing
 * and undoing compute the same clipped rectangle and walk it row by row, so the saved pixels need
 * no positions of their own. The undo must therefore get the same plane and overlay as the draw.
 */
#include "platform/linux/cursor_drawing.h"

#include <algorithm>
#include <cstring>

namespace tamberlyn {
namespace {

// The overlay's rows and columns that fall inside the plane.
struct Clip {
  int firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
  bool empty() const { return firstRow >= lastRow || firstColumn >= lastColumn; }
};

// Bounds are in overlay coordinates, the last ones exclusive. A 24-wide cursor at x = -5 keeps
// columns 5 to 23; at x = 1910 on a 1920-wide plane it keeps 0 to 9.
Clip clip(const PixelPlane& plane, const CursorOverlay& cursor) {
  Clip c;
  c.firstRow = std::max(0, -cursor.y);
  c.lastRow = std::min(cursor.height, plane.height - cursor.y);
  c.firstColumn = std::max(0, -cursor.x);
  c.lastColumn = std::min(cursor.width, plane.width - cursor.x);
  return c;
}

std::uint8_t* pixelAt(const PixelPlane& plane, int x, int y) {
  return plane.pixels + static_cast<std::ptrdiff_t>(y) * plane.stride +
         static_cast<std::ptrdiff_t>(x) * 4;
}

} // namespace

void drawCursorOver(const PixelPlane& plane, const CursorOverlay& cursor,
                    std::vector<std::uint32_t>* saved) {
  // Cleared before the early returns, so a draw that covers nothing leaves no old pixels to put
  // back.
  if (saved)
    saved->clear();
  if (!cursor.argb || cursor.width < 1 || cursor.height < 1)
    return;
  const Clip c = clip(plane, cursor);
  if (c.empty())
    return;
  for (int row = c.firstRow; row < c.lastRow; ++row) {
    for (int column = c.firstColumn; column < c.lastColumn; ++column) {
      std::uint8_t* pixel = pixelAt(plane, cursor.x + column, cursor.y + row);
      // Transparent pixels are saved too, as the undo expects one entry for each clipped pixel.
      if (saved) {
        std::uint32_t before = 0;
        std::memcpy(&before, pixel, 4);
        saved->push_back(before);
      }
      const std::uint32_t argb =
          cursor.argb[static_cast<std::size_t>(row) * static_cast<std::size_t>(cursor.width) +
                      static_cast<std::size_t>(column)];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0)
        continue;
      // Blue, green, red as the plane holds them.
      std::uint32_t source[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      if (plane.rgb)
        std::swap(source[0], source[2]);
      // Colours are premultiplied, so only the plane's part is scaled: source 100 at alpha 128
      // over 200 gives 100 + 200 * 127 / 255 = 199. The cap stops a colour larger than its alpha
      // from wrapping.
      for (int channel = 0; channel < 3; ++channel)
        pixel[channel] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, source[channel] + pixel[channel] * (255 - alpha) / 255));
    }
  }
}

void restoreUnderCursor(const PixelPlane& plane, const CursorOverlay& cursor,
                        const std::vector<std::uint32_t>& saved) {
  const Clip c = clip(plane, cursor);
  if (c.empty() || saved.size() != static_cast<std::size_t>(c.lastRow - c.firstRow) *
                                       static_cast<std::size_t>(c.lastColumn - c.firstColumn))
    return;
  std::size_t next = 0;
  for (int row = c.firstRow; row < c.lastRow; ++row)
    for (int column = c.firstColumn; column < c.lastColumn; ++column)
      std::memcpy(pixelAt(plane, cursor.x + column, cursor.y + row), &saved[next++], 4);
}

} // namespace tamberlyn
