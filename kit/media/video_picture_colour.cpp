/*
 * Converts limited-range 4:2:0 samples to 8-bit RGB, one pixel at a time. Both public functions go
 * through `colourAt`, which finds the samples for a pixel, and `toRgb`, which does the arithmetic;
 * the bounds are kept by the callers.
 */
#include "kit/media/video_picture_colour.h"

#include <algorithm>
#include <cmath>

namespace tamberlyn {

namespace {

// Stretches luma 16 to 235 onto 0 to 255 and centres chroma on 128. Samples (16, 128, 128) give
// black and (235, 128, 128) white; luma 240 comes to about 261 and is clamped to 255.
Rgb toRgb(double luma, double cb, double cr) {
  const double yy = (luma - 16) * 255.0 / 219.0;
  const double pb = (cb - 128) * 255.0 / 224.0;
  const double pr = (cr - 128) * 255.0 / 224.0;
  auto channel = [](double value) {
    return static_cast<int>(std::clamp(std::lround(value), 0L, 255L));
  };
  return Rgb{channel(yy + 1.5748 * pr), channel(yy - 0.1873 * pb - 0.4681 * pr),
             channel(yy + 1.8556 * pb)};
}

// The position must lie inside the picture. Chroma is taken from the nearest stored sample without
// blending, so the pixels (2, 2) to (3, 3) share sample (1, 1), which in NV12 is bytes 2 and 3 of
// chroma row 1.
Rgb colourAt(const Picture& picture, int x, int y) {
  const double luma = picture.plane(0)[y * picture.stride(0) + x];
  const int cx = x / 2;
  const int cy = y / 2;
  if (picture.format() == PixelFormat::nv12) {
    const std::uint8_t* row = picture.plane(1) + cy * picture.stride(1);
    return toRgb(luma, row[cx * 2], row[cx * 2 + 1]);
  }
  return toRgb(luma, picture.plane(1)[cy * picture.stride(1) + cx],
               picture.plane(2)[cy * picture.stride(2) + cx]);
}

} // namespace

std::optional<Rgb> pixelAt(const Picture& picture, int x, int y) {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height())
    return std::nullopt;
  return colourAt(picture, x, y);
}

std::vector<std::uint32_t> pictureToArgb(const Picture& picture) {
  std::vector<std::uint32_t> words;
  if (picture.width() <= 0 || picture.height() <= 0)
    return words;
  words.reserve(static_cast<std::size_t>(picture.width()) *
                static_cast<std::size_t>(picture.height()));
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const Rgb c = colourAt(picture, x, y);
      // The clamped channels fit 8 bits each, so the fields cannot overlap: red 255, green 128,
      // blue 0 gives 0xffff8000.
      words.push_back(0xff000000u | static_cast<std::uint32_t>(c.red) << 16 |
                      static_cast<std::uint32_t>(c.green) << 8 |
                      static_cast<std::uint32_t>(c.blue));
    }
  return words;
}

} // namespace tamberlyn
