#include "kit/media/video_picture.h"

#include <limits>
#include <stdexcept>

namespace tamberlyn {

namespace {
// Vector code in the scalers writes whole blocks, a little past the end of a row: rows are
// padded to this many bytes, and the last row has room after it.
constexpr std::size_t rowAlignment = 32;
constexpr std::size_t tailPadding = 64;
std::size_t align(std::size_t bytes) {
  return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}
} // namespace

Picture::Picture(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument("picture size must be positive");
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  const std::size_t luma = align(w);
  strides_[0] = static_cast<int>(luma);
  offsets_[0] = 0;
  offsets_[1] = luma * h;
  if (format == PixelFormat::i420) {
    const std::size_t chroma = align(cw);
    strides_[1] = strides_[2] = static_cast<int>(chroma);
    offsets_[2] = offsets_[1] + chroma * ch;
    bytes_.resize(offsets_[2] + chroma * ch + tailPadding);
  } else {
    const std::size_t chroma = align(cw * 2);
    strides_[1] = static_cast<int>(chroma);
    bytes_.resize(offsets_[1] + chroma * ch + tailPadding);
  }
}

PictureView Picture::view() const {
  PictureView v{format_, width_, height_, {}, {}};
  for (int i = 0; i < planeCount(); ++i) {
    v.planes[static_cast<std::size_t>(i)] = plane(i);
    v.strides[static_cast<std::size_t>(i)] = stride(i);
  }
  return v;
}

std::int64_t MediaTime::toMicros() const {
  if (!isValid())
    return 0;
  // Whole seconds and the rest apart, so that no step overflows before the result would.
  const std::int64_t seconds = value / timescale;
  const std::int64_t rest = (value % timescale) * 1'000'000 / timescale;
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &micros) ||
      __builtin_add_overflow(micros, rest, &micros))
    return value < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  return micros;
}

} // namespace tamberlyn
