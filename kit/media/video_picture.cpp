/*
 * Lays the planes of a picture back to back in one buffer, lends them out as pointers, and turns
 * rational times into microseconds.
 */
#include "kit/media/video_picture.h"

#include <limits>
#include <stdexcept>

namespace tamberlyn {

// Chroma sides round up so that an odd last column or row still has colour. A 5 × 3 picture has 15
// luma bytes and 3 × 2 chroma samples: I420 planes start at 0, 15 and 21, NV12 has a chroma stride
// of 6, and both take 27 bytes.
Picture::Picture(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument("picture size must be positive");
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  strides_[0] = width;
  offsets_[0] = 0;
  offsets_[1] = w * h;
  if (format == PixelFormat::i420) {
    strides_[1] = strides_[2] = static_cast<int>(cw);
    offsets_[2] = offsets_[1] + cw * ch;
    bytes_.resize(offsets_[2] + cw * ch);
  } else {
    strides_[1] = static_cast<int>(cw * 2);
    bytes_.resize(offsets_[1] + cw * 2 * ch);
  }
}

// The pointers stay good only while this picture lives and is not assigned to. For NV12 the third
// plane stays null with stride 0.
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
  // The remainder is smaller than the 32-bit timescale, so the product fits. Both parts carry the
  // sign of `value`: 100,000 / 90,000 gives 1 s and 111,111 µs, and -3 / 2 gives -1,500,000.
  const std::int64_t rest = (value % timescale) * 1'000'000 / timescale;
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &micros) ||
      __builtin_add_overflow(micros, rest, &micros))
    return value < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  return micros;
}

} // namespace tamberlyn
