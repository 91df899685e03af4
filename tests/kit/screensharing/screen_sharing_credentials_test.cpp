/*
 * Runs the credential answer against a server built on OpenSSL, so that the client's own
 * arithmetic is checked by an independent implementation. A test makes a random modulus and server
 * secret, hands the modulus and the derived server key to the answer function, then takes the
 * reply apart again. The reply is a 128-byte encrypted block followed by the client's public key.
 * The server raises that key to its own secret, hashes the result into an AES key and decrypts the
 * block, where the name starts at byte 0 and the password at byte 64.
 */
#include "kit/screensharing/screen_sharing_credentials.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>

namespace tamberlyn {
namespace {

namespace C = ScreenSharingCredentials;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bytes bn(const BIGNUM* n, std::size_t length) {
  Bytes out(length);
  // Pads with leading zeros up to `length`: the value 5 at length 16 becomes fifteen zero bytes
  // and 05. The digest and the comparisons depend on this fixed width, since a result may have
  // zero bytes at its top.
  BN_bn2binpad(n, out.data(), static_cast<int>(length));
  return out;
}

Number number(const Bytes& bytes) {
  // Passing nullptr makes OpenSSL allocate the number, which the returned pointer then owns and
  // frees.
  return Number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_free);
}

// The server's side, by OpenSSL: its key from `serverSecret`, the shared secret with the client's
// key, and the block decrypted with MD5 of that secret.
struct ServerSide {
  Bytes p;
  Bytes serverSecret;
  std::uint16_t g = 5;

  Bytes serverKey() const { return power(g, serverSecret); }
  Bytes power(std::uint16_t base, const Bytes& exponent) const {
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    Number b(BN_new(), &BN_free);
    BN_set_word(b.get(), base);
    Number r(BN_new(), &BN_free);
    BN_mod_exp(r.get(), b.get(), number(exponent).get(), number(p).get(), context.get());
    return bn(r.get(), p.size());
  }
  Bytes decrypt(const Bytes& answer) const {
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    const Bytes clientKey(answer.begin() + 128, answer.end());
    Number shared(BN_new(), &BN_free);
    // (g^x)^s equals (g^s)^x modulo p, so this is the value the client gets from the server's key.
    // It holds for any modulus, which is why p need not be prime here.
    BN_mod_exp(shared.get(), number(clientKey).get(), number(serverSecret).get(), number(p).get(),
               context.get());
    const Bytes secret = bn(shared.get(), p.size());
    unsigned char key[16];
    unsigned int keyLength = 0;
    EVP_Digest(secret.data(), secret.size(), key, &keyLength, EVP_md5(), nullptr);
    // OpenSSL asks for room of one extra cipher block beyond the input when decrypting; the
    // surplus is cut off below.
    Bytes block(128 + 16);
    int written = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_ecb(), nullptr, key, nullptr);
    // The block is exactly eight AES blocks with no padding. With padding on, the update call
    // would hold back the last 16 bytes, the end of the password field.
    EVP_CIPHER_CTX_set_padding(cipher.get(), 0);
    EVP_DecryptUpdate(cipher.get(), block.data(), &written, answer.data(), 128);
    block.resize(128);
    return block;
  }
};

ServerSide makeServer(std::size_t length) {
  ServerSide server;
  server.p.resize(length);
  RAND_bytes(server.p.data(), static_cast<int>(length));
  // The top bit keeps the modulus at its full length, and the low bit makes it odd, as the
  // client's exponentiation gives no result for an even one.
  server.p[0] |= 0x80;
  server.p[length - 1] |= 1;
  server.serverSecret.resize(length);
  RAND_bytes(server.serverSecret.data(), static_cast<int>(length));
  return server;
}

TEST(ScreenSharingCredentials, ServerDecryptsEachFieldOfTheBlock) {
  const std::string seventy(70, 'a');
  // "é" is two bytes: 62 letters put its first byte at 62 and its second at 63, which is cut.
  const std::string split = std::string(62, 'b') + "\xC3\xA9" + "c";
  // A field holds at most 63 bytes and its zero, so 70 letters arrive as 63. The cut counts bytes,
  // not characters: the split case ends in a lone 0xC3.
  struct Case {
    const char* what;
    std::string username;
    std::string password;
    std::string sentName;
    std::string sentPassword;
  } cases[] = {
      {"plain", "anna", "s3cret", "anna", "s3cret"},
      {"70 letters", seventy, seventy, std::string(63, 'a'), std::string(63, 'a')},
      {"character split at byte 63", split, "pw", split.substr(0, 63), "pw"},
      {"empty password", "anna", "", "anna", ""},
  };
  const ServerSide server = makeServer(128);
  const SecretBytes privateKey(Bytes(128, 0x5A));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = C::answer(server.g, server.p, server.serverKey(), c.username,
                                  SecretBytes(asBytes(c.password)), privateKey);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 128u + 128u);
    // With a fixed private key the public key is predictable: g raised to 128 bytes of 0x5A,
    // modulo p.
    EXPECT_EQ(Bytes(answer->begin() + 128, answer->end()),
              server.power(server.g, Bytes(128, 0x5A)));
    const Bytes block = server.decrypt(*answer);
    EXPECT_EQ(toString(ByteView(block).subspan(0, c.sentName.size())), c.sentName);
    EXPECT_EQ(block[c.sentName.size()], 0);
    EXPECT_EQ(toString(ByteView(block).subspan(64, c.sentPassword.size())), c.sentPassword);
    // For a 63-byte password this is index 127, the last byte of the block.
    EXPECT_EQ(block[64 + c.sentPassword.size()], 0);
  }
}

// The bytes after each terminating zero are random: two answers with the same key differ there.
TEST(ScreenSharingCredentials, UnusedBytesOfTheBlockAreRandom) {
  const ServerSide server = makeServer(16);
  const SecretBytes privateKey(Bytes(16, 0x11));
  const auto first =
      C::answer(server.g, server.p, server.serverKey(), "anna", SecretBytes(), privateKey);
  const auto second =
      C::answer(server.g, server.p, server.serverKey(), "anna", SecretBytes(), privateKey);
  ASSERT_TRUE(first && second);
  const Bytes a = server.decrypt(*first);
  const Bytes b = server.decrypt(*second);
  EXPECT_EQ(a[64], 0);
  // "anna" takes bytes 0 to 3 and its zero byte 4, so the filler runs from 5 to 63. The empty
  // password puts its zero at 64, leaving 65 to 127.
  EXPECT_NE(Bytes(a.begin() + 5, a.begin() + 64), Bytes(b.begin() + 5, b.begin() + 64));
  EXPECT_NE(Bytes(a.begin() + 65, a.end()), Bytes(b.begin() + 65, b.end()));
}

// x = 1: the public key is g itself, written with leading zeros to the key length.
TEST(ScreenSharingCredentials, PrivateKeyOneSendsTheGeneratorAtFullLength) {
  // The top bit of p makes it far larger than 0x1234, so the generator comes through unreduced.
  const ServerSide server = makeServer(16);
  const auto answer =
      C::answer(0x1234, server.p, server.serverKey(), "u", SecretBytes(), SecretBytes(Bytes{1}));
  ASSERT_TRUE(answer);
  Bytes expected(16, 0);
  expected[14] = 0x12;
  expected[15] = 0x34;
  EXPECT_EQ(Bytes(answer->begin() + 128, answer->end()), expected);
}

// Without a given key the private key is random and L bytes long; the server still reads the
// block, at the largest key length too.
TEST(ScreenSharingCredentials, RandomKeyAnswerIsReadableAtEveryLength) {
  for (std::size_t length : {16u, 1024u}) {
    SCOPED_TRACE(length);
    const ServerSide server = makeServer(length);
    const auto answer =
        C::answer(server.g, server.p, server.serverKey(), "anna", SecretBytes(asBytes("pw")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 128 + length);
    const Bytes block = server.decrypt(*answer);
    // The explicit length 5 keeps the terminating zero in the expected string; without it the
    // string would stop at "anna".
    EXPECT_EQ(toString(ByteView(block).subspan(0, 5)), std::string("anna\0", 5));
    EXPECT_EQ(toString(ByteView(block).subspan(64, 3)), std::string("pw\0", 3));
  }
}

} // namespace
} // namespace tamberlyn
