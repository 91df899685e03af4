/*
 * Computes SHA-256 digests and HMAC-SHA256 codes with one-shot OpenSSL calls, keeping no hashing
 * state between them, and throws CryptoError unless the library reports success and a length of
 * exactly 32 bytes.
 */
#include "kit/crypto/hash.h"

#include "kit/crypto/crypto_error.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tamberlyn {

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw CryptoError("SHA-256 failed");
  }
  return digest;
}

Sha256Digest hmacSha256(ByteView key, ByteView message) {
  Sha256Digest mac{};
  unsigned int length = 0;
  // OpenSSL reads a null key as "reuse the previous one"; an empty key must still be a key.
  static const std::uint8_t emptyKey = 0;
  const std::uint8_t* keyData = key.empty() ? &emptyKey : key.data();
  static const std::uint8_t emptyMessage = 0;
  const std::uint8_t* messageData = message.empty() ? &emptyMessage : message.data();
  // HMAC takes the key length as an int, so a key above INT32_MAX is refused first; the
  // short-circuit keeps the narrowing cast from ever seeing it.
  if (key.size() > static_cast<std::size_t>(INT32_MAX) ||
      HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), messageData, message.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    throw CryptoError("HMAC-SHA256 failed");
  }
  return mac;
}

} // namespace tamberlyn
