/*
 * Fills buffers from OpenSSL's generator; the byte, secret and UUID makers each size a buffer and
 * pass it to fillRandom, so its abort on failure covers them too and none returns an error.
 */
#include "kit/crypto/random.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <openssl/rand.h>

namespace tamberlyn {

void fillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; large requests go in slices.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t slice = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(slice)) != 1) {
      std::fputs("tamberlyn: the system random source failed\n", stderr);
      std::abort();
    }
    done += slice;
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes bytes(count);
  fillRandom(bytes);
  return bytes;
}

SecretBytes randomSecret(std::size_t count) {
  SecretBytes secret(count);
  fillRandom(secret.mutableView());
  return secret;
}

std::string randomUuid() {
  std::uint8_t b[16];
  fillRandom(b);
  // For example, 0xE7 becomes 0x47, so the third group always starts with '4'.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes fall before bytes 4, 6, 8 and 10, grouping the digits 8-4-4-4-12; 32 digits and 4
    // dashes fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 0x0F]);
  }
  return text;
}

} // namespace tamberlyn
