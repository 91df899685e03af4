/*
 * Computes base^exponent mod m for numbers of any length without dividing. modPow() drives the
 * rest: doubleMod() prepares the powers of R = 2^(32·n), reduce() brings the base below m, and
 * montgomeryProduct() does each multiplication with the factor from montgomeryFactor(). Values
 * stay below m and keep m's limb count between steps, which is why a single conditional
 * subtraction is enough wherever a result may have passed m.
 */
#include "kit/screensharing/screen_sharing_numbers.h"

#include <algorithm>
#include <cassert>

namespace tamberlyn::ScreenSharingNumbers {

namespace {

// The number without its leading zero limbs, at least one limb.
Limbs trimmed(const Limbs& number) {
  std::size_t size = number.size();
  while (size > 1 && number[size - 1] == 0)
    --size;
  return Limbs(number.begin(),
               number.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(size, 1)));
}

// Position of the highest set bit plus one, 0 for zero. The limbs {0, 1} give 32 · 1 + (32 − 31) =
// 33. The zero test must come first, as __builtin_clz is undefined for 0.
std::size_t bitLength(const Limbs& number) {
  for (std::size_t i = number.size(); i > 0; --i)
    if (number[i - 1] != 0)
      return 32 * (i - 1) + static_cast<std::size_t>(32 - __builtin_clz(number[i - 1]));
  return 0;
}

bool bitAt(const Limbs& number, std::size_t bit) {
  return (number[bit / 32] >> (bit % 32)) & 1u;
}

} // namespace

// Walks from the last byte, the least significant, upwards. The bytes 01 02 03 04 05 become the
// limbs 0x02030405 and 0x00000001.
Limbs fromBytes(ByteView bytes) {
  Limbs limbs(std::max<std::size_t>((bytes.size() + 3) / 4, 1), 0);
  for (std::size_t j = 0; j < bytes.size(); ++j)
    limbs[j / 4] |= static_cast<std::uint32_t>(bytes[bytes.size() - 1 - j]) << (8 * (j % 4));
  return limbs;
}

namespace {
// Fills from the end of `out`; positions beyond the number's limbs become leading zeros, which
// gives fixed-length output for small numbers.
template <typename Out> void writeBytes(const Limbs& number, Out& out) {
  const std::size_t length = out.size();
  for (std::size_t j = 0; j < length; ++j) {
    const std::size_t limb = j / 4;
    out[length - 1 - j] =
        limb < number.size() ? static_cast<std::uint8_t>(number[limb] >> (8 * (j % 4))) : 0;
  }
}
} // namespace

Bytes toBytes(const Limbs& number, std::size_t length) {
  Bytes out(length);
  writeBytes(number, out);
  return out;
}

SecretBytes toSecretBytes(const Limbs& number, std::size_t length) {
  SecretBytes out(length);
  auto view = out.mutableView();
  writeBytes(number, view);
  return out;
}

bool isBelow(const Limbs& left, const Limbs& right) {
  // Goes from the top limb down, so the first difference decides; equal numbers fall through to
  // false.
  for (std::size_t i = std::max(left.size(), right.size()); i > 0; --i) {
    const std::uint32_t a = i - 1 < left.size() ? left[i - 1] : 0;
    const std::uint32_t b = i - 1 < right.size() ? right[i - 1] : 0;
    if (a != b)
      return a < b;
  }
  return false;
}

void subtract(Limbs& left, const Limbs& right) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Kept in 64 bits because a limb of 0xFFFFFFFF plus a borrow is 2^32, which would wrap to 0 in
    // 32 bits and lose the borrow.
    const std::uint64_t b = (i < right.size() ? right[i] : 0) + borrow;
    const std::uint64_t a = left[i];
    left[i] = static_cast<std::uint32_t>(a - b);
    borrow = a < b ? 1 : 0;
  }
}

void doubleMod(Limbs& value, const Limbs& m, bool bit) {
  const std::size_t n = value.size();
  // The extra limb catches the bit shifted out at the top. As value is below m, 2·value + 1 is
  // below 2·m and one subtraction suffices: for m = 7, value 5 with bit 1 gives 11, then 4.
  Limbs wide(n + 1, 0);
  std::uint32_t carry = bit ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    wide[i] = (value[i] << 1) | carry;
    carry = value[i] >> 31;
  }
  wide[n] = carry;
  if (!isBelow(wide, m))
    subtract(wide, m);
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), value.begin());
}

Limbs reduce(const Limbs& value, const Limbs& m) {
  Limbs rest(m.size(), 0);
  // Highest bit first. For 13 (binary 1101) mod 5 the rest goes 1, 3, 6 − 5 = 1, 3.
  for (std::size_t bit = bitLength(value); bit > 0; --bit)
    doubleMod(rest, m, bitAt(value, bit - 1));
  return rest;
}

std::uint32_t montgomeryFactor(std::uint32_t lowest) {
  // Each Newton step doubles the correct low bits: 2 − a is right to 2 bits for odd a (a·a ≡ 1
  // mod 8), so four steps give 32.
  std::uint32_t x = 2u - lowest;
  for (int step = 0; step < 4; ++step)
    x *= 2u - lowest * x;
  // Negated so that adding u·m can cancel a limb. For lowest = 3, x is 0xAAAAAAAB and the result
  // 0x55555555; their product 3 · 0x55555555 is 2^32 − 1, which is −1 mod 2^32.
  return 0u - x;
}

Limbs montgomeryProduct(const Limbs& a, const Limbs& b, const Limbs& m, std::uint32_t factor) {
  const std::size_t n = m.size();
  assert(a.size() >= n && b.size() >= n);
  Limbs t(n + 2, 0);
  std::uint32_t* const w = t.data();
  const std::uint32_t* const x = a.data();
  const std::uint32_t* const mod = m.data();
  for (std::size_t i = 0; i < n; ++i) {
    // w += a·b[i]
    std::uint64_t carry = 0;
    const std::uint64_t bi = b[i];
    for (std::size_t j = 0; j < n; ++j) {
      // Cannot overflow: (2^32 − 1)² plus two values of at most 2^32 − 1 is exactly 2^64 − 1 at
      // most.
      const std::uint64_t sum = w[j] + static_cast<std::uint64_t>(x[j]) * bi + carry;
      w[j] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    std::uint64_t top = static_cast<std::uint64_t>(w[n]) + carry;
    w[n] = static_cast<std::uint32_t>(top);
    w[n + 1] += static_cast<std::uint32_t>(top >> 32);
    // w += u·m clears the lowest limb; then shift down one limb.
    const std::uint64_t u = static_cast<std::uint32_t>(w[0] * factor);
    // The low 32 bits of this sum are zero by the choice of u, so only the carry is kept and the
    // loop starts at limb 1.
    carry = (w[0] + u * mod[0]) >> 32;
    for (std::size_t j = 1; j < n; ++j) {
      const std::uint64_t sum = w[j] + u * mod[j] + carry;
      w[j - 1] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    top = static_cast<std::uint64_t>(w[n]) + carry;
    w[n - 1] = static_cast<std::uint32_t>(top);
    top = static_cast<std::uint64_t>(w[n + 1]) + (top >> 32);
    w[n] = static_cast<std::uint32_t>(top);
    w[n + 1] = 0;
  }
  // With a and b below m the sum is now below 2·m, so it may need the limb above n until this
  // subtraction.
  if (!isBelow(t, m))
    subtract(t, m);
  t.resize(n);
  return t;
}

std::optional<Limbs> modPow(const Limbs& base, const Limbs& exponent, const Limbs& modulus) {
  const Limbs m = trimmed(modulus);
  if ((m[0] & 1u) == 0)
    return std::nullopt; // even, or zero
  const std::size_t n = m.size();
  const std::uint32_t factor = montgomeryFactor(m[0]);

  // R mod m and R² mod m by doubling (m = 1 leaves both at zero, and every result is zero).
  Limbs r(n, 0);
  r[0] = 1;
  if (!isBelow(r, m))
    subtract(r, m);
  for (std::size_t i = 0; i < 32 * n; ++i)
    doubleMod(r, m);
  Limbs r2 = r;
  for (std::size_t i = 0; i < 32 * n; ++i)
    doubleMod(r2, m);

  // Multiplying by R² and dividing by R leaves base·R mod m, the form in which the products below
  // keep their factor R.
  const Limbs b = montgomeryProduct(reduce(base, m), r2, m, factor);
  // Both operands of every product keep m's n limbs.
  Limbs running = r;
  bool started = false;
  // Square and multiply from the top bit. For exponent 5 (binary 101) running stands for b, then
  // b², then b⁴·b. A zero exponent skips the loop and leaves R, which stands for 1.
  for (std::size_t bit = bitLength(exponent); bit > 0; --bit) {
    if (started)
      running = montgomeryProduct(running, running, m, factor);
    if (bitAt(exponent, bit - 1)) {
      running = montgomeryProduct(running, b, m, factor);
      started = true;
    }
  }
  // A product with plain 1 divides the factor R out again.
  Limbs one(n, 0);
  one[0] = 1;
  return montgomeryProduct(running, one, m, factor);
}

} // namespace tamberlyn::ScreenSharingNumbers
