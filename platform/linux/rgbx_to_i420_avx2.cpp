// The conversion's kernels on AVX2: built for it alone, used only where the processor has it.
#if defined(__x86_64__) || defined(__i386__)
#include "platform/linux/rgbx_to_i420_vector.h"

#include <immintrin.h>

namespace tamberlyn::rgbx {
namespace {

// Two lanes of four pixels; the packs work lane by lane, so the stores put the halves in order.
struct Avx2 {
  using Vector = __m256i;
  static constexpr int lanes = 2;
  static Vector load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Vector broadcast64(std::int64_t value) { return _mm256_set1_epi64x(value); }
  static Vector broadcast32(std::int32_t value) { return _mm256_set1_epi32(value); }
  static Vector widenLow(Vector v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
  static Vector widenHigh(Vector v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
  static Vector madd(Vector a, Vector b) { return _mm256_madd_epi16(a, b); }
  static Vector add16(Vector a, Vector b) { return _mm256_add_epi16(a, b); }
  static Vector add32(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
  static Vector shift32(Vector v, int bits) { return _mm256_srai_epi32(v, bits); }
  static Vector pairSums(Vector a, Vector b) {
    const __m256 fa = _mm256_castsi256_ps(a);
    const __m256 fb = _mm256_castsi256_ps(b);
    return _mm256_add_epi32(
        _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
        _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
  }
  static Vector addPairs(Vector a, Vector b) {
    return _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  }
  static Vector pack32(Vector a, Vector b) { return _mm256_packs_epi32(a, b); }
  static Vector packBytes(Vector a, Vector b) { return _mm256_packus_epi16(a, b); }
  // Groups of four pixels come out as 0, 2, 4, 6 | 1, 3, 5, 7.
  static void storeLuma(std::uint8_t* p, Vector v) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permutevar8x32_epi32(v, order));
  }
  // Each lane holds eight Cb then eight Cr, in pairs of samples alternating between the lanes.
  static void storeChroma(std::uint8_t* blue, std::uint8_t* red, Vector v) {
    const __m128i low = _mm256_castsi256_si128(v);
    const __m128i high = _mm256_extracti128_si256(v, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue), _mm_unpacklo_epi16(low, high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red), _mm_unpackhi_epi16(low, high));
  }
};

} // namespace

int lumaRowAvx2(const std::uint8_t* pixels, std::uint8_t* luma, int width,
                const Coefficients& weights) {
  return lumaRow<Avx2>(pixels, luma, width, weights);
}

int chromaRowAvx2(const std::uint8_t* const rows[4], std::uint8_t* blue, std::uint8_t* red,
                  int pairs, const Coefficients& weights) {
  return chromaRow<Avx2>(rows, blue, red, pairs, weights);
}

} // namespace tamberlyn::rgbx
#endif
