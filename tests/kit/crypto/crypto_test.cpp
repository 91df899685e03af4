// Published vectors (RFC 4231, 5869, 7748, 8439) run through our layer, plus the refusals callers
// depend on.
#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/crypto_error.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/hkdf.h"
#include "kit/crypto/random.h"
#include "kit/crypto/x25519.h"
#include "tests/support/test_bytes.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

using testing::fromHex;
using testing::range;

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(hexString(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexString(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256Test, Rfc4231AndEmptyKey) {
  EXPECT_EQ(hexString(hmacSha256(Bytes(20, 0x0b), asBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hexString(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a key (all zeros), not "reuse the last one".
  EXPECT_EQ(hexString(hmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HkdfSha256Test, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexString(hkdfSha256(c.ikm, c.salt, c.info, c.length).view()), c.okm) << c.name;
  }
  // "No salt" and the RFC's 32 zero bytes are the same salt.
  EXPECT_EQ(hkdfSha256(Bytes(22, 0x0b), {}, {}), hkdfSha256(Bytes(22, 0x0b), Bytes(32, 0), {}));
}

TEST(HkdfSha256Test, RefusesLengthsOutOfRange) {
  EXPECT_THROW(hkdfSha256(Bytes(32, 1), {}, {}, 0), CryptoError);
  EXPECT_THROW(hkdfSha256(Bytes(32, 1), {}, {}, 255 * 32 + 1), CryptoError);
  EXPECT_EQ(hkdfSha256(Bytes(32, 1), {}, {}, 255 * 32).size(), 255u * 32);
}

TEST(X25519Test, Rfc7748Vectors) {
  // Section 5.2, first scalar multiplication vector.
  auto k = X25519KeyPair::fromPrivateKey(
      fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  ASSERT_TRUE(k);
  auto out =
      k->sharedSecret(fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(hexString(out->view()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: Alice and Bob.
  auto alice = X25519KeyPair::fromPrivateKey(
      fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519KeyPair::fromPrivateKey(
      fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexString(alice->publicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexString(bob->publicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hexString(alice->sharedSecret(bob->publicKey())->view()), shared);
  EXPECT_EQ(hexString(bob->sharedSecret(alice->publicKey())->view()), shared);
}

TEST(X25519Test, FreshPairsAgreeAndBadPeersAreRefused) {
  X25519KeyPair a, b;
  EXPECT_EQ(a.publicKey().size(), 32u);
  EXPECT_NE(a.publicKey(), b.publicKey());
  EXPECT_EQ(*a.sharedSecret(b.publicKey()), *b.sharedSecret(a.publicKey()));

  EXPECT_FALSE(a.sharedSecret(Bytes(31, 9)));
  EXPECT_FALSE(a.sharedSecret(Bytes(33, 9)));
  EXPECT_FALSE(a.sharedSecret({}));
  // Low-order points give the all-zero secret, which must never become a key.
  EXPECT_FALSE(a.sharedSecret(Bytes(32, 0)));
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(a.sharedSecret(one));
  EXPECT_FALSE(X25519KeyPair::fromPrivateKey(Bytes(31, 1)));
}

TEST(ChaChaPolyTest, Rfc8439AeadVector) {
  const Bytes key = range(0x80, 0xa0);
  const Bytes nonce = fromHex("070000004041424344454647");
  const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only "
                            "one tip for the future, sunscreen would be it.";
  const std::string cipher =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558580"
      "8b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
  const std::string tag = "1ae10b594f09e26a7e902ecbd0600691";

  const Bytes box = ChaChaPoly::sealWithNonce(key, nonce, asBytes(plain), aad);
  EXPECT_EQ(hexString(box), "070000004041424344454647" + cipher + tag);
  auto opened = ChaChaPoly::open(key, box, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(toString(*opened), plain);
  // The same box without its associated data does not authenticate.
  EXPECT_FALSE(ChaChaPoly::open(key, box));
}

TEST(ChaChaPolyTest, LayoutAndRefusals) {
  const Bytes key(32, 7);
  const Bytes plain(32, 0xaa);
  const Bytes box = ChaChaPoly::seal(key, plain);
  EXPECT_EQ(box.size(), 60u);
  EXPECT_NE(box, ChaChaPoly::seal(key, plain)) << "each seal draws a fresh nonce";
  EXPECT_EQ(ChaChaPoly::open(key, box), plain);

  const Bytes empty = ChaChaPoly::seal(key, {});
  EXPECT_EQ(empty.size(), 28u);
  ASSERT_TRUE(ChaChaPoly::open(key, empty));
  EXPECT_TRUE(ChaChaPoly::open(key, empty)->empty());

  for (std::size_t bit = 0; bit < box.size() * 8; bit += 37) {
    Bytes flipped = box;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ChaChaPoly::open(key, flipped)) << "bit " << bit;
  }
  EXPECT_FALSE(ChaChaPoly::open(key, ByteView(box).first(27)));
  EXPECT_FALSE(ChaChaPoly::open(key, {}));
  EXPECT_FALSE(ChaChaPoly::open(Bytes(32, 8), box));
  EXPECT_FALSE(ChaChaPoly::open(Bytes(31, 7), box));
  EXPECT_THROW(ChaChaPoly::seal(Bytes(16, 7), plain), CryptoError);
  EXPECT_THROW(ChaChaPoly::sealWithNonce(key, Bytes(8, 0), plain), CryptoError);
}

// One-off calls share one cipher context per thread: each call seals and opens under its own key
// only, whatever key came before it, also after a failed open; and a forked child never seals
// with the nonces its parent draws next.
TEST(ChaChaPolyTest, EachCallTakesItsOwnKeyAndAForkedChildDrawsItsOwnNonces) {
  const Bytes a(32, 1);
  const Bytes b(32, 2);
  const Bytes plain = range(0, 100);
  const Bytes boxA = ChaChaPoly::seal(a, plain);
  const Bytes boxB = ChaChaPoly::seal(b, plain, asBytes("ad"));
  EXPECT_FALSE(ChaChaPoly::open(b, boxA));
  EXPECT_EQ(ChaChaPoly::open(a, boxA), plain);
  EXPECT_FALSE(ChaChaPoly::open(a, boxB, asBytes("ad")));
  EXPECT_EQ(ChaChaPoly::open(b, boxB, asBytes("ad")), plain);

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const Bytes box = ChaChaPoly::seal(a, plain);
    const bool written = ::write(pipeEnds[1], box.data(), ChaChaPoly::nonceLength) ==
                         static_cast<ssize_t>(ChaChaPoly::nonceLength);
    ::_exit(written ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  const Bytes parentBox = ChaChaPoly::seal(a, plain);
  std::uint8_t childNonce[ChaChaPoly::nonceLength] = {};
  const auto got = ::read(pipeEnds[0], childNonce, sizeof childNonce);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof childNonce));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::equal(std::begin(childNonce), std::end(childNonce), parentBox.begin()))
      << "parent and child sealed under one key with the same nonce";
}

// A reused context must give the same boxes the one-off calls give, whatever came before it:
// sizes from empty to past one slice of the stream, boxes opened in place, and a failed open
// leaving no state behind that spoils the next one.
TEST(ChaChaPolyContextTest, ReusedContextsInteroperateAndSurviveFailures) {
  const Bytes key(32, 9);
  ChaChaPolyContext sealer(ChaChaPolyContext::Direction::seal, key);
  ChaChaPolyContext opener(ChaChaPolyContext::Direction::open, key);
  for (const std::size_t size : {0u, 1u, 64u, 1200u, 16384u, 1u << 20}) {
    const Bytes plain = range(0, static_cast<int>(size));
    Bytes box(size + ChaChaPoly::overhead);
    sealer.sealInto(plain, box);
    EXPECT_EQ(ChaChaPoly::open(key, box), plain) << size;

    Bytes tampered = box;
    tampered.back() ^= 1;
    Bytes wiped(size, 0x55);
    EXPECT_FALSE(opener.openInto(tampered, wiped)) << size;
    EXPECT_EQ(wiped, Bytes(size, 0)) << "no unauthenticated plaintext is left behind";

    // The same context opens the next good box, in place over its own ciphertext.
    const Bytes oneOff = ChaChaPoly::seal(key, plain);
    Bytes inPlace = oneOff;
    ASSERT_TRUE(opener.openInto(
        inPlace, std::span<std::uint8_t>(inPlace.data() + ChaChaPoly::nonceLength, size)))
        << size;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin() + ChaChaPoly::nonceLength));
  }

  Bytes first(28 + 4), second(28 + 4);
  sealer.sealInto(range(0, 4), first);
  sealer.sealInto(range(0, 4), second);
  EXPECT_NE(first, second) << "each seal draws a fresh nonce";

  Bytes out(4);
  EXPECT_FALSE(opener.openInto(ByteView(first).first(27), out));
  Bytes three(3), short31(31);
  EXPECT_FALSE(opener.openInto(first, three)) << "a plaintext buffer of the wrong size";
  EXPECT_THROW(sealer.sealInto(range(0, 4), short31), CryptoError);
  EXPECT_THROW(opener.sealInto(range(0, 4), first), CryptoError);
  EXPECT_FALSE(sealer.openInto(first, out));
  EXPECT_THROW(ChaChaPolyContext(ChaChaPolyContext::Direction::seal, Bytes(31, 1)), CryptoError);

  ChaChaPolyContext moved(std::move(opener));
  EXPECT_TRUE(moved.openInto(first, out));
  EXPECT_EQ(out, range(0, 4));
}

// Boxes appended behind other bytes, or laid out piece by piece, are the boxes the one-off calls
// open; a box opened in place leaves its plaintext at the start of its own buffer, at sizes on
// both sides of the slices it is opened in, and a failed open leaves nothing behind and does not
// spoil the next one.
TEST(ChaChaPolyContextTest, AppendedStreamedAndInPlaceBoxes) {
  const Bytes key(32, 4);
  ChaChaPolyContext sealer(ChaChaPolyContext::Direction::seal, key);
  ChaChaPolyContext opener(ChaChaPolyContext::Direction::open, key);
  for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 100'000u}) {
    const Bytes plain = range(0, static_cast<int>(size));
    Bytes appended{0xAA, 0xBB};
    sealer.sealAppend(plain, appended);
    ASSERT_EQ(appended.size(), 2 + size + ChaChaPoly::overhead) << size;
    EXPECT_EQ(ChaChaPoly::open(key, ByteView(appended).subspan(2)), plain) << size;

    // Streamed in uneven pieces, sealed over the plaintext's own bytes.
    Bytes streamed(size + ChaChaPoly::overhead);
    std::copy(plain.begin(), plain.end(), streamed.begin() + ChaChaPoly::nonceLength);
    sealer.beginSeal(std::span<std::uint8_t, 12>(streamed.data(), 12));
    for (std::size_t at = 0; at < size;) {
      const std::size_t n = std::min<std::size_t>(size - at, 1 + at % 5000);
      std::uint8_t* p = streamed.data() + ChaChaPoly::nonceLength + at;
      sealer.sealUpdate(ByteView(p, n), p);
      at += n;
    }
    sealer.finishSeal(std::span<std::uint8_t, 16>(streamed.data() + 12 + size, 16));
    EXPECT_EQ(ChaChaPoly::open(key, streamed), plain) << size;

    Bytes tampered = ChaChaPoly::seal(key, plain);
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_FALSE(opener.openInPlace(tampered)) << size;
    EXPECT_TRUE(tampered.empty());

    Bytes box = ChaChaPoly::seal(key, plain);
    ASSERT_TRUE(opener.openInPlace(box)) << size;
    EXPECT_EQ(box, plain) << size;
  }
  Bytes tooShort(27, 1);
  EXPECT_FALSE(opener.openInPlace(tooShort));
  Bytes kept{1, 2, 3};
  EXPECT_THROW(opener.sealAppend(range(0, 4), kept), CryptoError);
  EXPECT_EQ(kept, (Bytes{1, 2, 3})) << "a failed append leaves the buffer as it was";
}

TEST(RandomTest, BytesAndUuids) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  EXPECT_EQ(randomSecret(16).size(), 16u);
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string uuid = randomUuid();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u})
      EXPECT_EQ(uuid[p], '-');
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
    EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 8u);
}

} // namespace
} // namespace tamberlyn
