#pragma once
// The newest picture of a screen-cast stream, kept by the capture: the pointer is drawn over it
// again when only the pointer moves, and a picture held back by pacing is converted from it
// later. Only what the compositor says changed is copied where it says so.
#include "platform/linux/pipewire_video_stream.h"

#include <cstdint>
#include <vector>

namespace tamberlyn {

struct KeptPicture {
  std::vector<std::uint8_t> pixels; // rows of `width` × 4 bytes, no padding
  int width = 0;
  int height = 0;
  PipeWirePicture::Order order = PipeWirePicture::Order::bgrx;
  // A picture went on without being kept here (converted straight from the compositor's buffer):
  // these pixels are older than the screen, and the next picture is copied whole.
  bool stale = false;

  bool empty() const { return pixels.empty(); }
  int stride() const { return width * 4; }
  // Copies what changed of `update` (which has pixels); false when nothing did. A picture of
  // another size or order, one without damage, or one after a stale picture is copied whole.
  bool take(const PipeWirePicture& update);
};

} // namespace tamberlyn
