#pragma once
// SHA-256 and HMAC-SHA256 over OpenSSL. Compare MACs and secrets with `constantTimeEqual`
// (kit/runtime/secret_bytes.h), never with `==` on plain buffers.
#include "kit/runtime/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tamberlyn {

inline constexpr std::size_t sha256Length = 32;
using Sha256Digest = std::array<std::uint8_t, sha256Length>;

Sha256Digest sha256(ByteView data);

// HMAC-SHA256 of `message` under `key` (any length, empty included): 32 bytes.
Sha256Digest hmacSha256(ByteView key, ByteView message);

} // namespace tamberlyn
