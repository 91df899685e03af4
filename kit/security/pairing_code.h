#pragma once
// The 26-character pairing code: its display in groups of four, and the forgiving reading of
// what a user typed or pasted (white space and dashes skipped, look-alike digits, full-width and
// Cyrillic letters accepted, everything else reported back as rejected).
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::PairingCode {

inline constexpr std::size_t length = 26;
inline constexpr std::size_t groupSize = 4;
inline constexpr std::string_view separator = "-";

struct Reading {
  std::string characters;            // accepted code letters, at most 26, in typed order
  std::vector<std::string> rejected; // unreadable characters as typed (UTF-8), repeats kept
  bool tooLong = false;              // a readable character came after 26 were accepted

  bool isComplete() const { return characters.size() == length; }
  // The token of exactly 26 accepted characters, or nothing.
  std::optional<SecretBytes> token() const;
  std::string display() const;

  friend bool operator==(const Reading&, const Reading&) = default;
};

// The shown code of a token: its Base32 text in groups of four.
std::string display(ByteView token);
// Any text cut into groups of four joined by "-" (a shorter last group is kept).
std::string display(std::string_view characters);

// Reads typed or pasted text. A pasted invitation link (any case of its scheme) is read through
// its "t" value.
Reading read(std::string_view text);

// The token of typed text, or nothing when fewer than 26 characters could be read.
std::optional<SecretBytes> token(std::string_view text);

} // namespace tamberlyn::PairingCode
