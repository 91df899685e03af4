#pragma once
// HKDF with SHA-256 (RFC 5869: extract, then expand) through OpenSSL's EVP_KDF "HKDF".
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>

namespace tamberlyn {

// Derives `length` bytes (1 to 8160) from the input keying material `ikm`. An empty `salt` means
// "no salt", which RFC 5869 defines as 32 zero bytes; `info` may be empty. Throws CryptoError
// only for a length out of range or a library failure.
SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length = 32);

} // namespace tamberlyn
