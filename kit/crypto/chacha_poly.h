#pragma once
// ChaCha20-Poly1305 (RFC 8439) over OpenSSL, in the combined layout every sealed value of the
// system uses:
//
//   | nonce (12) | ciphertext (same length as the plaintext) | tag (16) |
//
// so a box is always 28 bytes longer than its plaintext. Keys are 32 bytes. Associated data is
// optional (empty means none). The caller never reuses a nonce under one key: `seal` draws a
// fresh random nonce; `sealWithNonce` is for fixed vectors and callers that count nonces.
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <optional>

namespace tamberlyn {

struct ChaChaPoly {
  static constexpr std::size_t keyLength = 32;
  static constexpr std::size_t nonceLength = 12;
  static constexpr std::size_t tagLength = 16;
  static constexpr std::size_t overhead = nonceLength + tagLength; // 28

  // Seals under a fresh random nonce. Throws CryptoError when the key is not 32 bytes.
  static Bytes seal(ByteView key, ByteView plaintext, ByteView associatedData = {});

  // Seals under the given 12-byte nonce. Throws CryptoError for a wrong key or nonce length.
  static Bytes sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext,
                             ByteView associatedData = {});

  // Opens a box made by either seal. Nothing when the key is not 32 bytes, the box is shorter
  // than 28 bytes or it does not authenticate (with this associated data); no partial plaintext
  // is ever returned.
  static std::optional<Bytes> open(ByteView key, ByteView box, ByteView associatedData = {});
};

} // namespace tamberlyn
