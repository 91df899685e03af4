/*
 * Merges what screen-cast streams report about the cursor with the points the host's input posts,
 * keeping one location and one picture. Streams can update both, while a posted point changes only
 * the location. A new picture is stored raw under a raised serial, and its PNG is made when a
 * reader next asks, then reused.
 */
#include "platform/linux/mutter_pointer.h"

#include "platform/linux/x11_cursor_source.h"

#include <atomic>

namespace tamberlyn {

std::uint64_t MutterPointer::newStream() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

void MutterPointer::streamed(std::uint64_t stream, const PipeWireCursor& cursor,
                             const ScreenRect& frame, int width, int height) {
  // The negated comparisons also reject NaN, and the scale divisions below need nonzero sizes.
  if (width < 1 || height < 1 || !(frame.width > 0) || !(frame.height > 0))
    return;
  // Stream pixels per layout point (above 1 on a scaled monitor).
  const double scaleX = width / frame.width;
  const double scaleY = height / frame.height;
  std::lock_guard guard(lock_);
  if (!cursor.inside) {
    if (locationSource_ == stream)
      location_.reset();
    return;
  }
  // A 3840-pixel-wide stream of a 1920-point frame at x 1920 has scale 2, so cursor.x 200 becomes
  // 1920 + 100 = 2020.
  location_ = ScreenPoint{frame.x + cursor.x / scaleX, frame.y + cursor.y / scaleY};
  locationSource_ = stream;
  // A stream read since before this one started may know a picture that came earlier.
  if (!cursor.newPicture && !(cursor.hasPicture && serial_ == 0))
    return;
  ++serial_;
  encoded_.reset();
  argb_ = cursor.argb;
  pixelWidth_ = cursor.width;
  pixelHeight_ = cursor.height;
  width_ = cursor.width / scaleX;
  height_ = cursor.height / scaleY;
  hotX_ = cursor.hotX / scaleX;
  hotY_ = cursor.hotY / scaleY;
}

void MutterPointer::posted(ScreenPoint point) {
  std::lock_guard guard(lock_);
  location_ = point;
  // With source 0, no stream's leave report can clear this point.
  locationSource_ = 0;
}

std::optional<ScreenPoint> MutterPointer::pointerLocation() {
  std::lock_guard guard(lock_);
  return location_;
}

std::optional<CursorImage> MutterPointer::currentCursor() {
  std::lock_guard guard(lock_);
  if (argb_.empty())
    return std::nullopt;
  if (!encoded_ || encoded_->serial != serial_) {
    const std::vector<unsigned long> pixels(argb_.begin(), argb_.end());
    auto png = encodeCursorPng(static_cast<std::uint32_t>(pixelWidth_),
                               static_cast<std::uint32_t>(pixelHeight_), pixels);
    // A failed encoding leaves nothing cached, so the next call tries again.
    if (!png)
      return std::nullopt;
    encoded_ = CursorImage{std::move(*png), width_, height_, hotX_, hotY_, serial_};
  }
  return encoded_;
}

} // namespace tamberlyn
