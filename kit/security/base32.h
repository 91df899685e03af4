#pragma once
// The RFC 4648 Base32 alphabet without padding: the text of a pairing token.
#include "kit/runtime/bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn::Base32 {

inline constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Five bits per character, most significant first; 1 to 4 bits left at the end are padded with
// zeros into one more character. 16 bytes give 26 characters.
std::string encode(ByteView bytes);

// Upper-cases `text`, then reads five bits per character; 0 to 7 bits left at the end are
// dropped unchecked. Nothing when any character is outside the alphabet ("=" included).
std::optional<Bytes> decode(std::string_view text);

// The value 0..31 of an alphabet character, or -1.
int valueOf(char32_t c);

} // namespace tamberlyn::Base32
