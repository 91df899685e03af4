// The conversion's kernels on SSE2, which every x86-64 processor has.
#if defined(__x86_64__) || defined(__i386__)
#include "platform/linux/rgbx_to_i420_vector.h"

#include <emmintrin.h>

namespace tamberlyn::rgbx {
namespace {

// Supplies the operations lumaRow and chromaRow are written over, on one lane. The packs then
// already leave their results in pixel order, so the stores only write them out.
struct Sse2 {
  using Vector = __m128i;
  static constexpr int lanes = 1;
  static Vector load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static Vector broadcast64(std::int64_t value) { return _mm_set1_epi64x(value); }
  static Vector broadcast32(std::int32_t value) { return _mm_set1_epi32(value); }
  // Interleaving with zero makes each byte a 16-bit value of 0 to 255, never negative to the
  // signed madd.
  static Vector widenLow(Vector v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
  static Vector widenHigh(Vector v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
  // Gives two 32-bit half sums a pixel, which pairSums joins.
  static Vector madd(Vector a, Vector b) { return _mm_madd_epi16(a, b); }
  static Vector add16(Vector a, Vector b) { return _mm_add_epi16(a, b); }
  static Vector add32(Vector a, Vector b) { return _mm_add_epi32(a, b); }
  static Vector shift32(Vector v, int bits) { return _mm_srai_epi32(v, bits); }
  // (a0 + a1, a2 + a3, b0 + b1, b2 + b3).
  static Vector pairSums(Vector a, Vector b) {
    // The casts only relabel bits, to reach a shuffle that picks from two registers: (1, 2, 3, 4)
    // and (5, 6, 7, 8) give (1, 3, 5, 7) + (2, 4, 6, 8) = (3, 7, 11, 15).
    const __m128 fa = _mm_castsi128_ps(a);
    const __m128 fb = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
  }
  // Adjacent pixels (64 bits each) added: (a.low + a.high, b.low + b.high).
  static Vector addPairs(Vector a, Vector b) {
    return _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
  }
  static Vector pack32(Vector a, Vector b) { return _mm_packs_epi32(a, b); }
  // Saturates, so sums outside 0 to 255 clamp instead of wrapping.
  static Vector packBytes(Vector a, Vector b) { return _mm_packus_epi16(a, b); }
  static void storeLuma(std::uint8_t* p, Vector v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  static void storeChroma(std::uint8_t* blue, std::uint8_t* red, Vector v) {
    // chromaRow packs blue first, so the low eight bytes are blue and the high eight red.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blue), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(red), _mm_srli_si128(v, 8));
  }
};

} // namespace

int lumaRowSse2(const std::uint8_t* pixels, std::uint8_t* luma, int width,
                const Coefficients& weights) {
  // A width of 37 returns 32 and leaves 5 pixels.
  return lumaRow<Sse2>(pixels, luma, width, weights);
}

int chromaRowSse2(const std::uint8_t* const rows[4], std::uint8_t* blue, std::uint8_t* red,
                  int pairs, const Coefficients& weights) {
  return chromaRow<Sse2>(rows, blue, red, pairs, weights);
}

} // namespace tamberlyn::rgbx
#endif
