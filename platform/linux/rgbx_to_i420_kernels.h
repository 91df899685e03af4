#pragma once
// The row kernels behind rgbx_to_i420.h: one portable, and on x86 the same arithmetic on SSE2
// and AVX2 vectors (each in its own file, built for its instruction set and chosen at run time).
// Every kernel gives the same bytes as the portable one.
#include <cstdint>

namespace tamberlyn::rgbx {

// Weights of the bytes of a pixel in memory order (the fourth is unused), 15 fractional bits:
// BT.709 as libswscale derives it from the standard's table for limited range.
struct Coefficients {
  std::int16_t luma[4];
  std::int16_t blue[4];
  std::int16_t red[4];
};

// Y = (weighted sum + lumaBias) >> 15: 16 for black plus rounding, as libswscale rounded.
constexpr std::int32_t lumaBias = (16 << 15) + (1 << 14) + (1 << 8);
// Cb, Cr = (weighted sum of 16 pixels + chromaBias) >> 19: 128 for grey plus rounding.
constexpr std::int32_t chromaBias = (128 << 19) + (1 << 18);
constexpr int lumaShift = 15;
constexpr int chromaShift = 19;

// Each converts a leading part of a row and says how much: pixels for luma, pixel pairs for
// chroma (whose four rows are the one above the pair, the pair, the one below). The portable
// code does the rest.
int lumaRowSse2(const std::uint8_t* pixels, std::uint8_t* luma, int width,
                const Coefficients& weights);
int chromaRowSse2(const std::uint8_t* const rows[4], std::uint8_t* blue, std::uint8_t* red,
                  int pairs, const Coefficients& weights);
int lumaRowAvx2(const std::uint8_t* pixels, std::uint8_t* luma, int width,
                const Coefficients& weights);
int chromaRowAvx2(const std::uint8_t* const rows[4], std::uint8_t* blue, std::uint8_t* red,
                  int pairs, const Coefficients& weights);

} // namespace tamberlyn::rgbx
