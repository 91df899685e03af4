#pragma once
// Screen pixels (full-range 8-bit RGB, 4 bytes a pixel) to the I420 the encoders take: BT.709,
// limited range, chroma halved both ways and centred between its two luma rows, as the device
// expects. It gives what libswscale gave for the same picture at the same size (bilinear, BT.709)
// within one step per sample, at a fraction of its cost: the capture converts every frame beside
// an encoder that wants the whole machine.
//
// A chroma sample averages its two columns over four rows weighted 1, 3, 3, 1 (the row above its
// pair, the pair, the row below), edges repeated. Rounding is exact; no dither.
#include <array>
#include <cstdint>
#include <vector>

namespace tamberlyn {

// Rows of a picture of 4 bytes a pixel: blue, green, red, unused in memory (red first with `rgb`).
// `pixels` is row `firstRow` of a picture `height` rows tall; the rows held run from there.
struct RgbxRows {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  int firstRow = 0;
  bool rgb = false;
};

// Where the I420 planes of the whole picture are (luma, blue difference, red difference).
struct I420Planes {
  std::array<std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
};

// The ways the conversion can run on this processor, the plain one first.
enum class RgbxKernel { portable, sse2, avx2 };
std::vector<RgbxKernel> availableRgbxKernels();
// Whether a vector kernel runs here. Without one (not x86), libswscale's own vector code is
// faster than the portable kernel, and the captures keep to it.
bool vectorRgbxKernelAvailable();
// Whether a capture converts a picture of `from` size into a frame of `to` size itself: only
// unscaled, and only with a vector kernel; otherwise libswscale scales and converts.
inline bool convertsItself(int fromWidth, int fromHeight, int toWidth, int toHeight) {
  return fromWidth == toWidth && fromHeight == toHeight && vectorRgbxKernelAvailable();
}

// Converts chroma rows [chromaBegin, chromaEnd) and the luma rows they cover (2 × begin up to
// 2 × end, within the picture). `source` must hold the rows around them: from 2 × begin − 1 to
// 2 × end (those inside the picture). Uses the fastest kernel unless one is named.
void convertRgbxRows(const RgbxRows& source, const I420Planes& target, int chromaBegin,
                     int chromaEnd);
void convertRgbxRows(const RgbxRows& source, const I420Planes& target, int chromaBegin,
                     int chromaEnd, RgbxKernel kernel);

// The whole picture (`source.firstRow` is 0).
inline void convertRgbxToI420(const RgbxRows& source, const I420Planes& target) {
  convertRgbxRows(source, target, 0, (source.height + 1) / 2);
}

} // namespace tamberlyn
