#pragma once
// The answer of the Diffie-Hellman sign-in (RFB security type 30): the user name and password in a
// 128-byte block encrypted with AES-128-ECB under the MD5 digest of the shared secret, followed by
// the client's public key.
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamberlyn::ScreenSharingCredentials {

inline constexpr std::size_t blockLength = 128;
// Each field holds at most this many bytes of its text, then a zero byte.
inline constexpr std::size_t fieldCapacity = 63;

// The block before encryption: `random` (128 bytes) with the name at 0 and the password at 64,
// each cut to 63 bytes (even inside a character) and ended by a zero byte.
SecretBytes credentialBlock(std::string_view username, const SecretBytes& password,
                            SecretBytes random);

// AES-128-ECB without padding; nothing when the cipher fails or the sizes are wrong.
std::optional<Bytes> encryptBlock(const SecretBytes& block, const SecretBytes& key);

// The 128 + L answer bytes for generator `g`, modulus `p` and server key `y` (both L bytes),
// with `privateKey` (L random bytes when not given). Nothing when the answer cannot be made: an
// even or zero modulus, a failing random source or a failing cipher.
std::optional<Bytes> answer(std::uint16_t g, ByteView p, ByteView y, std::string_view username,
                            const SecretBytes& password,
                            const std::optional<SecretBytes>& privateKey = std::nullopt);

} // namespace tamberlyn::ScreenSharingCredentials
