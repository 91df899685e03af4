#pragma once
// Byte buffers as every layer passes them: owned `Bytes`, borrowed `ByteView`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
  const auto view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

inline std::string toString(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Lower-case hexadecimal, the form hashed values take as text.
std::string hexString(ByteView bytes);

} // namespace tamberlyn
