/*
 * Writes two digits per byte, high half first, so 0x0a becomes "0a"; empty input gives empty text.
 */
#include "kit/runtime/bytes.h"

namespace tamberlyn {

std::string hexString(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

} // namespace tamberlyn
