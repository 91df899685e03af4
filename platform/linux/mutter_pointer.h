#pragma once
// The pointer on GNOME's Wayland session, where no client may ask the compositor where it is or
// what it looks like: the screen-cast streams the host reads carry it as cursor metadata (its
// position, hot spot and picture), and the host knows where its own input last put it. The
// location answered is the newer of the two; a stream that says the pointer has left it takes
// back only what that stream had said. Fed from PipeWire's threads and the input queue, read on
// the main queue: every member is behind one lock.
#include "platform/cursor_source.h"
#include "platform/display_bounds.h"
#include "platform/linux/pipewire_video_stream.h"
#include "platform/pointer_locator.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tamberlyn {

class MutterPointer final : public PointerLocator, public CursorSource {
public:
  // A number for each stream that reports, never 0.
  static std::uint64_t newStream();

  // A stream's cursor metadata: `frame` is the streamed monitor's frame in the layout, and
  // `width` × `height` the stream's picture size, which the metadata's pixels are counted in.
  void streamed(std::uint64_t stream, const PipeWireCursor& cursor, const ScreenRect& frame,
                int width, int height);
  // The host's own input moved the pointer to `point` (layout coordinates).
  void posted(ScreenPoint point);

  std::optional<ScreenPoint> pointerLocation() override;
  // Nothing before any stream told the picture, or while the pointer is hidden.
  std::optional<CursorImage> currentCursor() override;

private:
  std::mutex lock_;
  std::optional<ScreenPoint> location_;
  // Who said it: a stream's number, 0 for the host's own input.
  std::uint64_t locationSource_ = 0;
  // The newest picture, premultiplied ARGB, and its size and hot spot in layout points.
  std::vector<std::uint32_t> argb_;
  int pixelWidth_ = 0;
  int pixelHeight_ = 0;
  double width_ = 0;
  double height_ = 0;
  double hotX_ = 0;
  double hotY_ = 0;
  std::uint64_t serial_ = 0;
  std::optional<CursorImage> encoded_;
};

} // namespace tamberlyn
