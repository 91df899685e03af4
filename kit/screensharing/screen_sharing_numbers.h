#pragma once
// Unsigned big numbers for the key agreement of the screen sharing sign-in: 32-bit limbs, least
// significant first, and modular exponentiation by Montgomery products. The limbs of private keys
// and shared secrets are wiped when released.
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamberlyn::ScreenSharingNumbers {

// Wipes what it hands back, so that no copy of a secret number stays in freed memory.
template <typename T> struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using Limbs = std::vector<std::uint32_t, WipingAllocator<std::uint32_t>>;

// Big-endian bytes to ceil(n/4) limbs, at least one.
Limbs fromBytes(ByteView bytes);
// Exactly `length` big-endian bytes; limbs beyond that length are dropped.
Bytes toBytes(const Limbs& number, std::size_t length);
SecretBytes toSecretBytes(const Limbs& number, std::size_t length);

// Whether `left` is below `right`; a missing limb counts as zero.
bool isBelow(const Limbs& left, const Limbs& right);
// `left` - `right` (which must not be larger) in place, as long as `left`.
void subtract(Limbs& left, const Limbs& right);
// 2·`value` + `bit` mod `m`, for `value` below `m`, in place (`value` has m's limb count).
void doubleMod(Limbs& value, const Limbs& m, bool bit = false);
// `value` mod `m` by shifting in one bit at a time: as many rounds as `value` has bits, whatever
// the sizes. `m` must be without leading zero limbs and not zero.
Limbs reduce(const Limbs& value, const Limbs& m);
// −m⁻¹ mod 2^32 for the odd lowest limb of a modulus.
std::uint32_t montgomeryFactor(std::uint32_t lowest);
// a·b·R⁻¹ mod m with R = 2^(32·n), for a and b below m, all of m's n limbs.
Limbs montgomeryProduct(const Limbs& a, const Limbs& b, const Limbs& m, std::uint32_t factor);

// base^exponent mod m, below m, with m's limb count (leading zero limbs of m dropped). Nothing
// for an even or zero modulus, which Montgomery arithmetic cannot serve.
std::optional<Limbs> modPow(const Limbs& base, const Limbs& exponent, const Limbs& m);

} // namespace tamberlyn::ScreenSharingNumbers
