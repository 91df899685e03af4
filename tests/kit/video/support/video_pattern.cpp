/*
 * Synthesizes pictures for codec tests and measures how far two pictures differ. The chroma
 * helpers hide whether Cb and Cr lie in two planes (i420) or interleaved in one, so pictures of
 * unlike layouts can be compared. Everything drawn depends only on the arguments, so a test can
 * redraw the frame it sent instead of keeping it.
 */
#include "tests/kit/video/support/video_pattern.h"

#include <cmath>
#include <cstdlib>

namespace tamberlyn::test {

namespace {
std::uint8_t clampByte(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

int cb(const Picture& p, int x, int y) {
  if (p.format() == PixelFormat::i420)
    return p.plane(1)[y * p.stride(1) + x];
  return p.plane(1)[y * p.stride(1) + 2 * x];
}
int cr(const Picture& p, int x, int y) {
  if (p.format() == PixelFormat::i420)
    return p.plane(2)[y * p.stride(2) + x];
  return p.plane(1)[y * p.stride(1) + 2 * x + 1];
}
void setChroma(Picture& p, int x, int y, std::uint8_t u, std::uint8_t v) {
  if (p.format() == PixelFormat::i420) {
    p.plane(1)[y * p.stride(1) + x] = u;
    p.plane(2)[y * p.stride(2) + x] = v;
  } else {
    p.plane(1)[y * p.stride(1) + 2 * x] = u;
    p.plane(1)[y * p.stride(1) + 2 * x + 1] = v;
  }
}
} // namespace

// Luma shifts by two pixels a frame and chroma by one sample, which is the same distance at half
// resolution, so both move together.
Picture movingPattern(PixelFormat format, int width, int height, int frame) {
  Picture p(format, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p.plane(0)[y * p.stride(0) + x] =
          clampByte(32 + (((x + 2 * frame) * 160 / width + y * 40 / height) % 192));
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < (width + 1) / 2; ++x)
      setChroma(p, x, y, clampByte(96 + ((x + frame) * 64 / width)),
                clampByte(160 - (y * 64 / height)));
  return p;
}

Picture noisePicture(PixelFormat format, int width, int height, std::uint32_t seed) {
  Picture p(format, width, height);
  std::uint32_t state = seed * 2654435761u + 1;
  for (int i = 0; i < p.planeCount(); ++i) {
    std::uint8_t* plane = p.plane(i);
    const int rows = p.planeHeight(i);
    // Covers whole strides, so any row padding is filled too.
    for (int j = 0; j < rows * p.stride(i); ++j) {
      state = state * 1664525u + 1013904223u;
      // Takes the generator's high bits, since its low bits repeat quickly; the result stays
      // within 16 to 235.
      plane[j] = static_cast<std::uint8_t>(16 + ((state >> 24) % 220));
    }
  }
  return p;
}

// Takes the size from a, so b must be at least as large.
double lumaDifference(const Picture& a, const Picture& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      sum += std::abs(a.plane(0)[y * a.stride(0) + x] - b.plane(0)[y * b.stride(0) + x]);
  return sum / (a.width() * a.height());
}

double chromaDifference(const Picture& a, const Picture& b) {
  double sum = 0;
  const int w = (a.width() + 1) / 2;
  const int h = (a.height() + 1) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      sum += std::abs(cb(a, x, y) - cb(b, x, y)) + std::abs(cr(a, x, y) - cr(b, x, y));
  return sum / (2.0 * w * h);
}

} // namespace tamberlyn::test
