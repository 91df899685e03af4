/*
 * Converts between bytes and five-bit characters with a small bit accumulator: new bits are
 * shifted in at the bottom and finished groups are taken off the top. encode indexes the alphabet
 * while decode asks valueOf, so the two must keep the same order.
 */
#include "kit/security/base32.h"

#include "kit/security/unicode_text.h"

namespace tamberlyn::Base32 {

int valueOf(char32_t c) {
  if (c >= U'A' && c <= U'Z')
    return static_cast<int>(c - U'A');
  if (c >= U'2' && c <= U'7')
    return static_cast<int>(c - U'2') + 26;
  return -1;
}

std::string encode(ByteView bytes) {
  std::string text;
  text.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(alphabet[(buffer >> bits) & 0x1F]);
    }
    // Keeps just the 0 to 4 bits not yet written, so the next byte brings the buffer to 12 bits at
    // most.
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0)
    text.push_back(alphabet[(buffer << (5 - bits)) & 0x1F]);
  return text;
}

std::optional<Bytes> decode(std::string_view text) {
  Bytes bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char32_t typed : unicode::decodeUtf8(text)) {
    for (char32_t c : unicode::upperCase(typed)) {
      const int value = valueOf(c);
      if (value < 0)
        return std::nullopt;
      // Up to 7 bits can be waiting, and 7 + 5 = 12, hence the 12-bit mask.
      buffer = ((buffer << 5) | static_cast<unsigned>(value)) & 0xFFF;
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
      }
    }
  }
  return bytes;
}

} // namespace tamberlyn::Base32
