#pragma once
// The vector kernels, written once over a vector type of one or two 128-bit lanes (SSE2, AVX2).
// Included by one file per instruction set, built for it: everything here stays inside that file.
#include "platform/linux/rgbx_to_i420_kernels.h"

#include <cstring>

namespace tamberlyn::rgbx {
namespace {

// A pixel's four weights in every 64 bits of a vector.
template <class V> typename V::Vector broadcastWeights(const std::int16_t (&weights)[4]) {
  std::int64_t packed = 0;
  std::memcpy(&packed, weights, sizeof packed);
  return V::broadcast64(packed);
}

// Four pixels a lane. `V` supplies the lane-wise operations; the results come out of the packs
// lane by lane, and `V::storeLuma` / `V::storeChroma` put them back in pixel order.
template <class V>
int lumaRow(const std::uint8_t* pixels, std::uint8_t* luma, int width, const Coefficients& w) {
  constexpr int block = 16 * V::lanes;
  const auto weights = broadcastWeights<V>(w.luma);
  const auto bias = V::broadcast32(lumaBias);
  int done = 0;
  for (; done + block <= width; done += block) {
    typename V::Vector sums[4];
    for (int q = 0; q < 4; ++q) {
      const auto four = V::load(pixels + 4 * (done + q * 4 * V::lanes));
      const auto low = V::madd(V::widenLow(four), weights);
      const auto high = V::madd(V::widenHigh(four), weights);
      sums[q] = V::shift32(V::add32(V::pairSums(low, high), bias), lumaShift);
    }
    V::storeLuma(luma + done,
                 V::packBytes(V::pack32(sums[0], sums[1]), V::pack32(sums[2], sums[3])));
  }
  return done;
}

template <class V>
int chromaRow(const std::uint8_t* const rows[4], std::uint8_t* blue, std::uint8_t* red, int pairs,
              const Coefficients& w) {
  constexpr int block = 8 * V::lanes; // pairs
  const auto blueWeights = broadcastWeights<V>(w.blue);
  const auto redWeights = broadcastWeights<V>(w.red);
  const auto bias = V::broadcast32(chromaBias);
  int done = 0;
  for (; done + block <= pairs; done += block) {
    typename V::Vector blues[4];
    typename V::Vector reds[4];
    for (int q = 0; q < 4; ++q) {
      // The two pixels of each pair added, 16 bits a channel, for each of the four rows.
      typename V::Vector row[4];
      for (int k = 0; k < 4; ++k) {
        const auto four = V::load(rows[k] + 8 * (done + q * 2 * V::lanes));
        row[k] = V::addPairs(V::widenLow(four), V::widenHigh(four));
      }
      // Weighted 1, 3, 3, 1: at most 16 × 255 a channel.
      const auto middle = V::add16(row[1], row[2]);
      const auto sum =
          V::add16(V::add16(row[0], row[3]), V::add16(middle, V::add16(middle, middle)));
      blues[q] = V::madd(sum, blueWeights);
      reds[q] = V::madd(sum, redWeights);
    }
    auto finish = [&](const typename V::Vector* m) {
      const auto first = V::shift32(V::add32(V::pairSums(m[0], m[1]), bias), chromaShift);
      const auto second = V::shift32(V::add32(V::pairSums(m[2], m[3]), bias), chromaShift);
      return V::pack32(first, second);
    };
    V::storeChroma(blue + done, red + done, V::packBytes(finish(blues), finish(reds)));
  }
  return done;
}

} // namespace
} // namespace tamberlyn::rgbx
