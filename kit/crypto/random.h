#pragma once
// Bytes from the system's cryptographic random source (OpenSSL's DRBG). A failing source is
// unrecoverable: these functions abort the process rather than hand out weak bytes.
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <span>
#include <string>

namespace tamberlyn {

// Fills `out` with random bytes.
void fillRandom(std::span<std::uint8_t> out);

// `count` random bytes, for values that are not secret (nonces, challenges).
Bytes randomBytes(std::size_t count);

// `count` random bytes held as a secret (tokens, device secrets).
SecretBytes randomSecret(std::size_t count);

// A random (version 4) UUID in its upper-case text form, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string randomUuid();

} // namespace tamberlyn
