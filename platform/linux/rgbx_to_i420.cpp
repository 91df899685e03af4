/*
 * Converts packed 4-byte pixels to I420 in steps of one chroma row and the luma rows it covers.
 * For each row a kernel, picked by processor or by the caller, starts at the left and returns how
 * many samples it wrote; the portable loop takes that count as its starting column and finishes
 * the row. Both get the same weights, ordered to match the bytes in memory. Nothing is kept
 * between calls except the choice of fastest kernel, made once.
 */
#include "platform/linux/rgbx_to_i420.h"

#include "platform/linux/rgbx_to_i420_kernels.h"

#include <algorithm>

namespace tamberlyn {
namespace {

using rgbx::Coefficients;

// libswscale's derivation of BT.709 for limited range from the standard's table (red, green,
// blue; 15 fractional bits), which the pictures so far were made with.
constexpr std::int16_t lumaRed = 5983, lumaGreen = 20127, lumaBlue = 2032;
// Blue's weights sum to 0 and red's to -1, so on a grey pixel the colours cancel and the bias
// alone practically decides the chroma.
constexpr std::int16_t blueRed = -3298, blueGreen = -11094, blueBlue = 14392;
constexpr std::int16_t redRed = 14392, redGreen = -13073, redBlue = -1320;

// Weights follow byte order in memory, so one routine serves both layouts; the zero cancels the
// unused fourth byte.
constexpr Coefficients bgrxWeights{{lumaBlue, lumaGreen, lumaRed, 0},
                                   {blueBlue, blueGreen, blueRed, 0},
                                   {redBlue, redGreen, redRed, 0}};
constexpr Coefficients rgbxWeights{{lumaRed, lumaGreen, lumaBlue, 0},
                                   {blueRed, blueGreen, blueBlue, 0},
                                   {redRed, redGreen, redBlue, 0}};

std::uint8_t weigh(const std::int16_t* weights, int first, int second, int third, std::int32_t bias,
                   int shift) {
  return static_cast<std::uint8_t>(std::clamp(
      (weights[0] * first + weights[1] * second + weights[2] * third + bias) >> shift, 0, 255));
}

void lumaRowPortable(const std::uint8_t* pixels, std::uint8_t* luma, int from, int width,
                     const Coefficients& w) {
  for (int x = from; x < width; ++x) {
    const std::uint8_t* p = pixels + 4 * x;
    luma[x] = weigh(w.luma, p[0], p[1], p[2], rgbx::lumaBias, rgbx::lumaShift);
  }
}

// Pairs from `from` on; a last column without a partner stands for both.
void chromaRowPortable(const std::uint8_t* const rows[4], std::uint8_t* blue, std::uint8_t* red,
                       int from, int width, const Coefficients& w) {
  // The row weights add up to 8 and two columns are summed, so a sum is 16 times a sample: at most
  // 16 × 255 = 4080, far from overflow once weighted.
  constexpr int rowWeights[4] = {1, 3, 3, 1};
  const int pairs = (width + 1) / 2;
  for (int i = from; i < pairs; ++i) {
    const int left = 2 * i;
    // At width 5 the last pair has left = 4 and right = min(5, 4) = 4, so that column counts twice
    // and the total weight stays 16.
    const int right = std::min(left + 1, width - 1);
    int sums[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 3; ++c)
        sums[c] += rowWeights[k] * (rows[k][4 * left + c] + rows[k][4 * right + c]);
    blue[i] = weigh(w.blue, sums[0], sums[1], sums[2], rgbx::chromaBias, rgbx::chromaShift);
    red[i] = weigh(w.red, sums[0], sums[1], sums[2], rgbx::chromaBias, rgbx::chromaShift);
  }
}

using LumaKernel = int (*)(const std::uint8_t*, std::uint8_t*, int, const Coefficients&);
using ChromaKernel = int (*)(const std::uint8_t* const[4], std::uint8_t*, std::uint8_t*, int,
                             const Coefficients&);

// Zero samples done makes the portable loop start at column 0 and do the whole row.
int noLuma(const std::uint8_t*, std::uint8_t*, int, const Coefficients&) {
  return 0;
}
int noChroma(const std::uint8_t* const[4], std::uint8_t*, std::uint8_t*, int, const Coefficients&) {
  return 0;
}

struct Kernels {
  LumaKernel luma = noLuma;
  ChromaKernel chroma = noChroma;
};

// Does not ask the processor: a caller naming a kernel must take it from availableRgbxKernels, or
// the process may hit an illegal instruction.
Kernels kernelsFor(RgbxKernel kernel) {
#if defined(__x86_64__) || defined(__i386__)
  if (kernel == RgbxKernel::avx2)
    return {rgbx::lumaRowAvx2, rgbx::chromaRowAvx2};
  if (kernel == RgbxKernel::sse2)
    return {rgbx::lumaRowSse2, rgbx::chromaRowSse2};
#endif
  (void)kernel;
  return {};
}

} // namespace

std::vector<RgbxKernel> availableRgbxKernels() {
  // Order matters: fastestRgbxKernel takes the last entry, so faster kernels go later.
  std::vector<RgbxKernel> kernels{RgbxKernel::portable};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2"))
    kernels.push_back(RgbxKernel::sse2);
  // Also checks that the system saves the wide registers.
  if (__builtin_cpu_supports("avx2"))
    kernels.push_back(RgbxKernel::avx2);
#endif
  return kernels;
}

namespace {

RgbxKernel fastestRgbxKernel() {
  static const RgbxKernel fastest = availableRgbxKernels().back();
  return fastest;
}

} // namespace

bool vectorRgbxKernelAvailable() {
  return fastestRgbxKernel() != RgbxKernel::portable;
}

void convertRgbxRows(const RgbxRows& source, const I420Planes& target, int chromaBegin,
                     int chromaEnd) {
  convertRgbxRows(source, target, chromaBegin, chromaEnd, fastestRgbxKernel());
}

void convertRgbxRows(const RgbxRows& source, const I420Planes& target, int chromaBegin,
                     int chromaEnd, RgbxKernel kernel) {
  // Also keeps the clamp in `row` valid, which needs height - 1 to be at least 0.
  if (source.width <= 0 || source.height <= 0)
    return;
  const Coefficients& weights = source.rgb ? rgbxWeights : bgrxWeights;
  const Kernels kernels = kernelsFor(kernel);
  const int width = source.width;
  auto row = [&](int y) {
    // Repeats the picture's edge rows: at height 5, chroma row 2 asks for rows 3, 4, 5, 6 and
    // reads 3, 4, 4, 4. The clamp is to the picture, not to the rows held.
    y = std::clamp(y, 0, source.height - 1);
    return source.pixels + static_cast<std::ptrdiff_t>(y - source.firstRow) * source.stride;
  };
  // Each chroma row writes only its own luma rows, so calls with disjoint ranges write disjoint
  // output.
  for (int j = std::max(chromaBegin, 0); j < std::min(chromaEnd, (source.height + 1) / 2); ++j) {
    for (int y = 2 * j; y < std::min(2 * j + 2, source.height); ++y) {
      std::uint8_t* luma = target.planes[0] + static_cast<std::ptrdiff_t>(y) * target.strides[0];
      const int done = kernels.luma(row(y), luma, width, weights);
      lumaRowPortable(row(y), luma, done, width, weights);
    }
    const std::uint8_t* const rows[4] = {row(2 * j - 1), row(2 * j), row(2 * j + 1),
                                         row(2 * j + 2)};
    std::uint8_t* blue = target.planes[1] + static_cast<std::ptrdiff_t>(j) * target.strides[1];
    std::uint8_t* red = target.planes[2] + static_cast<std::ptrdiff_t>(j) * target.strides[2];
    // Only whole pairs are offered to the kernel; an odd last column is left to the portable loop,
    // which knows how to double it.
    const int done = kernels.chroma(rows, blue, red, width / 2, weights);
    chromaRowPortable(rows, blue, red, done, width, weights);
  }
}

} // namespace tamberlyn
