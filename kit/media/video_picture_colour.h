#pragma once
// Decoded pictures to RGB for people to look at: the device tool's checks and snapshots, and the
// host's camera window. BT.709, limited range.
#include "kit/media/video_picture.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tamberlyn {

// A colour as shown, 8 bits a channel.
struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// The colour at (x, y) of a decoded picture; nothing outside it.
std::optional<Rgb> pixelAt(const Picture& picture, int x, int y);

// The whole picture as 0xffRRGGBB words, row after row (width × height of them).
std::vector<std::uint32_t> pictureToArgb(const Picture& picture);

} // namespace tamberlyn
