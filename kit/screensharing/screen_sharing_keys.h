#pragma once
// Key symbols for the computer's own screen sharing service. The device sends keys as Mac virtual
// key codes with a shift state and text as characters; the service takes X Window System key
// symbols in its key events (RFC 6143, 7.5.4). Both tables are fixed at compile time, so the
// lookups need no set-up and may run on any thread.
#include <cstdint>
#include <optional>
#include <span>

namespace tamberlyn::ScreenSharingKeys {

// A key that types no character, with the same symbol whatever the shift state.
struct SpecialKey {
  std::uint16_t keyCode;
  std::uint32_t keysym;
};

// A key of the US layout (and four of the ISO and JIS layouts) with the character it types
// unshifted and shifted.
struct CharacterKey {
  std::uint16_t keyCode;
  char32_t unshifted;
  char32_t shifted;
};

// 61 keys: editing and navigation keys, modifiers, the keypad and F1 to F20.
std::span<const SpecialKey> specialKeys();
// 52 keys; no key code is in both tables.
std::span<const CharacterKey> characterKeys();

// The key symbol of one character: line feed and carriage return are Return, tab is Tab, printable
// Latin-1 (U+0020...U+007E, U+00A0...U+00FF) is its own symbol and every other character, control
// characters included, is 0x01000000 + its code point. Nothing for a value that is not a Unicode
// scalar (a surrogate or anything above U+10FFFF).
std::optional<std::uint32_t> keysym(char32_t character);

// The key symbol of a Mac virtual key code: a special key's symbol, or the symbol of the character
// a character key types with or without shift; nothing for any other key code.
std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode, bool shifted);

} // namespace tamberlyn::ScreenSharingKeys
