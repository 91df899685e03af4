#include "kit/screensharing/screen_sharing_credentials.h"
#include "kit/screensharing/screen_sharing_numbers.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/rand.h>

namespace tamberlyn {
namespace {

namespace N = ScreenSharingNumbers;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bytes random(std::size_t length) {
  Bytes bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  return bytes;
}

// An odd number of `length` bytes with its top bit set (a modulus of full length).
Bytes randomOdd(std::size_t length) {
  Bytes bytes = random(length);
  bytes[0] |= 0x80;
  bytes[length - 1] |= 1;
  return bytes;
}

// base^exponent mod m by OpenSSL, as `length` big-endian bytes.
Bytes oracle(const Bytes& base, const Bytes& exponent, const Bytes& m, std::size_t length) {
  const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
  Number b(BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr), &BN_free);
  Number e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), &BN_free);
  Number mod(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr), &BN_free);
  Number result(BN_new(), &BN_free);
  EXPECT_EQ(BN_mod_exp(result.get(), b.get(), e.get(), mod.get(), context.get()), 1);
  Bytes out(length);
  BN_bn2binpad(result.get(), out.data(), static_cast<int>(length));
  return out;
}

Bytes ours(const Bytes& base, const Bytes& exponent, const Bytes& m, std::size_t length) {
  const auto result = N::modPow(N::fromBytes(base), N::fromBytes(exponent), N::fromBytes(m));
  if (!result)
    return {};
  return N::toBytes(*result, length);
}

TEST(ScreenSharingNumbers, BytesAndLimbsConvertBothWays) {
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
  const N::Limbs limbs = N::fromBytes(bytes);
  EXPECT_EQ(limbs, (N::Limbs{0x02030405, 0x01}));
  EXPECT_EQ(N::toBytes(limbs, 5), bytes);
  EXPECT_EQ(N::toBytes(limbs, 7), (Bytes{0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(N::toBytes(limbs, 3), (Bytes{3, 4, 5})); // limbs beyond the length are dropped
  EXPECT_EQ(N::fromBytes({}), N::Limbs{0});
  EXPECT_TRUE(N::isBelow(N::Limbs{5}, N::Limbs{5, 1}));
  EXPECT_FALSE(N::isBelow(N::Limbs{5, 0, 0}, N::Limbs{5}));
  EXPECT_TRUE(N::isBelow(N::Limbs{0xFFFFFFFF, 0}, N::Limbs{0, 1}));
}

TEST(ScreenSharingNumbers, MontgomeryFactorInvertsEveryOddLimb) {
  for (std::uint32_t a : {1u, 3u, 0xFFFFFFFFu, 0x80000001u, 0x12345679u})
    EXPECT_EQ(static_cast<std::uint32_t>(a * N::montgomeryFactor(a)), 0xFFFFFFFFu) << a;
}

// Random odd moduli of each key length, with the bases the service may send: below the modulus,
// above it, longer than it, and with results that start with zero bytes.
TEST(ScreenSharingNumbers, ExponentiationMatchesOpenSsl) {
  for (std::size_t length : {16u, 17u, 128u, 256u, 1024u}) {
    SCOPED_TRACE(length);
    const Bytes m = randomOdd(length);
    // Long exponents cost time under the sanitizers: the longest key gets a shorter one.
    const Bytes x = random(length >= 1024 ? 32 : length);
    Bytes above = m;
    above[0] = 0xFF;
    above[length - 1] = 0xFF;
    Bytes longer = random(length + 9);
    const Bytes g = {0x00, 0x02};
    for (const Bytes& base : {g, random(length), above, longer})
      EXPECT_EQ(ours(base, x, m, length), oracle(base, x, m, length));
    // x = 1 gives the base reduced modulo m; m + 5 gives 5, a result of mostly zero bytes.
    for (const Bytes& base : {random(length), longer})
      EXPECT_EQ(ours(base, Bytes{1}, m, length), oracle(base, Bytes{1}, m, length));
    Bytes plusFive = m;
    plusFive.insert(plusFive.begin(), 0);
    for (std::size_t i = plusFive.size(), carry = 5; i > 0 && carry > 0; --i) {
      const std::size_t sum = plusFive[i - 1] + carry;
      plusFive[i - 1] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    Bytes five(length, 0);
    five[length - 1] = 5;
    EXPECT_EQ(ours(plusFive, Bytes{1}, m, length), five);
  }
}

// A server may send a modulus with leading zero bytes and a key far above it; reducing costs one
// step per bit of the key, not one per multiple of the modulus.
TEST(ScreenSharingNumbers, SmallModulusInLongFieldReducesByBits) {
  for (const Bytes& m :
       {Bytes(15, 0), Bytes{3}, Bytes{0, 0, 0, 1}, Bytes{0x7F, 0xFF, 0xFF, 0xFF}}) {
    Bytes field(16 - m.size(), 0);
    field.insert(field.end(), m.begin(), m.end());
    if (field.back() == 0)
      field.back() = 0x0B; // a small odd modulus in a 16-byte field
    const Bytes y(16, 0xFF);
    const Bytes x = random(16);
    EXPECT_EQ(ours(y, x, field, 16), oracle(y, x, field, 16));
  }
}

TEST(ScreenSharingNumbers, EvenOrZeroModulusGivesNothing) {
  for (const Bytes& m : {Bytes(16, 0), Bytes{0x80, 0, 0, 2}, Bytes{2}}) {
    EXPECT_FALSE(N::modPow(N::fromBytes(Bytes{2}), N::fromBytes(Bytes{3}), N::fromBytes(m)));
    Bytes p(16 - std::min<std::size_t>(m.size(), 16), 0);
    p.insert(p.end(), m.begin(), m.end());
    EXPECT_FALSE(
        ScreenSharingCredentials::answer(2, p, Bytes(16, 1), "user", SecretBytes(asBytes("pw"))));
  }
}

} // namespace
} // namespace tamberlyn
