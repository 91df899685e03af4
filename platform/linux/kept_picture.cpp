/*
 * Copies a new screen-cast picture into the kept pixels, whole or only in its damaged regions,
 * repacking its rows without padding.
 */
#include "platform/linux/kept_picture.h"

#include <cstring>

namespace tamberlyn {

bool KeptPicture::take(const PipeWirePicture& update) {
  if (!update.pixels || update.width < 1 || update.height < 1)
    return false;
  const std::size_t rowBytes = static_cast<std::size_t>(update.width) * 4;
  const bool sameShape =
      !empty() && update.width == width && update.height == height && update.order == order;
  const bool unchanged = sameShape && update.damage && update.damage->empty();
  // A stale copy is renewed in full even when the damage is empty; the result is then still false,
  // as this update changed nothing.
  if (unchanged && !stale)
    return false;
  if (!sameShape) {
    pixels.resize(rowBytes * static_cast<std::size_t>(update.height));
    width = update.width;
    height = update.height;
    order = update.order;
  }
  // The regions were clipped to the picture when read.
  const std::vector<PipeWireRegion> whole{{0, 0, update.width, update.height}};
  const auto& regions = sameShape && !stale && update.damage ? *update.damage : whole;
  // A region at x 2, y 1, 3 wide in a 10-wide picture goes to offset 40 + 8 = 48, 12 bytes a row;
  // the source steps by its own stride instead.
  for (const auto& region : regions)
    for (int row = region.y; row < region.y + region.height; ++row)
      std::memcpy(pixels.data() + static_cast<std::size_t>(row) * rowBytes +
                      static_cast<std::size_t>(region.x) * 4,
                  update.pixels + static_cast<std::ptrdiff_t>(row) * update.stride +
                      static_cast<std::ptrdiff_t>(region.x) * 4,
                  static_cast<std::size_t>(region.width) * 4);
  stale = false;
  return !unchanged;
}

} // namespace tamberlyn
