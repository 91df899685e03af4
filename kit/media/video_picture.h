#pragma once
// Uncompressed pictures as the video codecs take and give them: 8-bit 4:2:0, either three planes
// (I420) or a luma plane and one interleaved chroma plane (NV12). Limited ("video") range.
#include <array>
#include <cstdint>
#include <vector>

namespace tamberlyn {

enum class PixelFormat { i420, nv12 };

// A borrowed picture: plane pointers and strides into memory the caller owns.
struct PictureView {
  PixelFormat format = PixelFormat::i420;
  int width = 0;
  int height = 0;
  // i420: Y, Cb, Cr. nv12: Y, interleaved CbCr, unused.
  std::array<const std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};

  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }
};

// An owned picture with tightly packed planes.
class Picture {
public:
  Picture() = default;
  Picture(PixelFormat format, int width, int height);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::uint8_t* plane(int index) {
    return bytes_.data() + offsets_[static_cast<std::size_t>(index)];
  }
  const std::uint8_t* plane(int index) const {
    return bytes_.data() + offsets_[static_cast<std::size_t>(index)];
  }
  int stride(int index) const { return strides_[static_cast<std::size_t>(index)]; }
  int planeCount() const { return format_ == PixelFormat::i420 ? 3 : 2; }
  // Rows of plane `index`.
  int planeHeight(int index) const { return index == 0 ? height_ : (height_ + 1) / 2; }
  PictureView view() const;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  PixelFormat format_ = PixelFormat::i420;
  int width_ = 0;
  int height_ = 0;
  std::array<std::size_t, 3> offsets_{};
  std::array<int, 3> strides_{};
  std::vector<std::uint8_t> bytes_;
};

// A presentation time as a rational number of seconds; timescale 0 means "invalid" (unknown).
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  bool isValid() const { return timescale > 0; }
  static MediaTime invalid() { return {}; }
  static MediaTime micros(std::int64_t value) { return {value, 1'000'000}; }
  // Whole microseconds, truncated toward zero and saturated to 64 bits; 0 when invalid.
  std::int64_t toMicros() const;

  friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

} // namespace tamberlyn
