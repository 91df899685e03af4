#pragma once
// Byte values the crypto and key-schedule tests write down: test vectors in hexadecimal and runs of
// consecutive byte values.
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamberlyn::testing {

inline Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The bytes from, from + 1, ..., to - 1.
inline Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i)
    out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

} // namespace tamberlyn::testing
