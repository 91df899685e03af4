/*
 * Builds the one message that carries the name and password. answer() draws the random bytes,
 * raises both the generator and the server's key to the private exponent, and hashes the second
 * result into an AES key. That key encrypts the block laid out by credentialBlock(), and the
 * client's public key goes behind it so that the server can derive the same secret. A failure at
 * any step gives nothing, so no partial answer leaves here.
 */
#include "kit/screensharing/screen_sharing_credentials.h"

#include "kit/screensharing/screen_sharing_numbers.h"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tamberlyn::ScreenSharingCredentials {

namespace {

// One byte past the name's longest text (63 bytes) and its zero byte.
constexpr std::size_t passwordOffset = 64;
constexpr std::size_t aesKeyLength = 16;

// Random bytes, or nothing when the source fails: a sign-in never goes on with weak bytes.
std::optional<SecretBytes> randomFill(std::size_t count) {
  SecretBytes bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
    return std::nullopt;
  return bytes;
}

// With at most 63 bytes of text the zero byte lands no further than offset + 63, which is 127 for
// the password, the block's last byte. Bytes after the zero keep their earlier content: an 8-byte
// name fills 0 to 7, puts the zero at 8 and leaves 9 to 63 random.
void place(SecretBytes& block, std::size_t offset, ByteView text) {
  const std::size_t length = std::min(text.size(), fieldCapacity);
  std::copy_n(text.begin(), length, block.data() + offset);
  block.data()[offset + length] = 0;
}

std::optional<SecretBytes> md5(ByteView data) {
  SecretBytes digest(aesKeyLength);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != aesKeyLength)
    return std::nullopt;
  return digest;
}

} // namespace

SecretBytes credentialBlock(std::string_view username, const SecretBytes& password,
                            SecretBytes random) {
  SecretBytes block = std::move(random);
  // Both place() calls write at fixed offsets without a size check, so a block of another length
  // is replaced first.
  if (block.size() != blockLength)
    block = SecretBytes(blockLength);
  place(block, 0, asBytes(username));
  place(block, passwordOffset, password.view());
  return block;
}

std::optional<Bytes> encryptBlock(const SecretBytes& block, const SecretBytes& key) {
  if (block.size() != blockLength || key.size() != aesKeyLength)
    return std::nullopt;
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Padding is turned off because 128 is already a multiple of 16; with it the cipher would append
  // a whole extra block and give 144 bytes.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
    return std::nullopt;
  Bytes out(blockLength + aesKeyLength);
  int written = 0;
  int finished = 0;
  if (EVP_EncryptUpdate(context.get(), out.data(), &written, block.data(),
                        static_cast<int>(blockLength)) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + written, &finished) != 1 ||
      static_cast<std::size_t>(written + finished) != blockLength)
    return std::nullopt;
  out.resize(blockLength);
  return out;
}

std::optional<Bytes> answer(std::uint16_t g, ByteView p, ByteView y, std::string_view username,
                            const SecretBytes& password,
                            const std::optional<SecretBytes>& privateKey) {
  namespace N = ScreenSharingNumbers;
  const std::size_t length = p.size();
  std::optional<SecretBytes> x = privateKey;
  if (!x)
    x = randomFill(length);
  auto random = randomFill(blockLength);
  if (!x || !random)
    return std::nullopt;

  const N::Limbs exponent = N::fromBytes(x->view());
  const N::Limbs modulus = N::fromBytes(p);
  const std::uint8_t generator[2] = {static_cast<std::uint8_t>(g >> 8),
                                     static_cast<std::uint8_t>(g)};
  const auto publicKey = N::modPow(N::fromBytes(generator), exponent, modulus);
  const auto shared = N::modPow(N::fromBytes(y), exponent, modulus);
  if (!publicKey || !shared)
    return std::nullopt;
  // The secret is hashed at the full length of the modulus, leading zero bytes included. For L =
  // 128, a secret that fits in 127 bytes is hashed as one zero byte and those 127; dropping the
  // zero would give a different key from the server's.
  const auto key = md5(N::toSecretBytes(*shared, length).view());
  if (!key)
    return std::nullopt;
  auto encrypted = encryptBlock(credentialBlock(username, password, std::move(*random)), *key);
  if (!encrypted)
    return std::nullopt;
  // Padded to L bytes as well, so the answer's size depends on L alone: 256 bytes for L = 128.
  const Bytes publicBytes = N::toBytes(*publicKey, length);
  encrypted->insert(encrypted->end(), publicBytes.begin(), publicBytes.end());
  return encrypted;
}

} // namespace tamberlyn::ScreenSharingCredentials
