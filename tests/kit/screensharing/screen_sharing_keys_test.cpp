/*
 * Checks the translation from Mac key codes and from characters to the key symbols sent over
 * screen sharing. One test looks up chosen key codes with and without Shift, another walks both
 * key tables for duplicates and gaps, and the last converts single characters. The table test also
 * ties the two routes together, since the characters stored for a key must convert to symbols in
 * the printable range. An empty optional stands for a key or character that has no symbol.
 */
#include "kit/screensharing/screen_sharing_keys.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace tamberlyn {
namespace {

using Keysym = std::optional<std::uint32_t>;

TEST(ScreenSharingKeys, KeyCodesGiveTheirSymbolWithAndWithoutShift) {
  struct Case {
    std::uint16_t keyCode;
    // Empty means that the key sends nothing; the lookup must then return an empty optional rather
    // than a symbol of 0.
    Keysym unshifted;
    Keysym shifted;
    const char* what;
  };
  // Letters differ by 0x20 between the columns, as 0x61 for "a" and 0x41 for "A". Equal columns
  // mean that Shift does not change the symbol, as with the arrows and the keypad. The last rows
  // probe codes outside the tables, up to the largest 16-bit value.
  const Case cases[] = {
      {0, 0x61, 0x41, "a"},
      {6, 0x7A, 0x5A, "z"},
      {46, 0x6D, 0x4D, "m"},
      {18, 0x31, 0x21, "1 !"},
      {19, 0x32, 0x40, "2 @"},
      {22, 0x36, 0x5E, "6 ^ (6 and 5 are not in order)"},
      {23, 0x35, 0x25, "5 %"},
      {29, 0x30, 0x29, "0 )"},
      {27, 0x2D, 0x5F, "- _"},
      {39, 0x27, 0x22, "' \""},
      {42, 0x5C, 0x7C, "backslash |"},
      {50, 0x60, 0x7E, "` ~"},
      {49, 0x20, 0x20, "space"},
      {36, 0xFF0D, 0xFF0D, "Return"},
      {48, 0xFF09, 0xFF09, "Tab"},
      {53, 0xFF1B, 0xFF1B, "Escape"},
      {51, 0xFF08, 0xFF08, "Delete is BackSpace"},
      {117, 0xFFFF, 0xFFFF, "Forward Delete is Delete"},
      {123, 0xFF51, 0xFF51, "Left"},
      {126, 0xFF52, 0xFF52, "Up"},
      {124, 0xFF53, 0xFF53, "Right"},
      {125, 0xFF54, 0xFF54, "Down"},
      {116, 0xFF55, 0xFF55, "Page Up"},
      {56, 0xFFE1, 0xFFE1, "Shift"},
      {54, 0xFFE8, 0xFFE8, "right Command"},
      {114, 0xFF63, 0xFF63, "Help is Insert"},
      {122, 0xFFBE, 0xFFBE, "F1"},
      {99, 0xFFC0, 0xFFC0, "F3"},
      {111, 0xFFC9, 0xFFC9, "F12"},
      {90, 0xFFD1, 0xFFD1, "F20"},
      {82, 0xFFB0, 0xFFB0, "keypad 0"},
      {89, 0xFFB7, 0xFFB7, "keypad 7"},
      {91, 0xFFB8, 0xFFB8, "keypad 8 (after the gap at 90)"},
      {76, 0xFF8D, 0xFF8D, "keypad Enter"},
      {71, 0xFF7F, 0xFF7F, "keypad Clear is Num Lock"},
      {81, 0xFFBD, 0xFFBD, "keypad equals"},
      {10, 0xA7, 0xB1, "ISO section key"},
      {93, 0xA5, 0x7C, "JIS yen key"},
      {94, 0x5F, 0x5F, "JIS underscore key"},
      {95, 0x2C, 0x2C, "JIS keypad comma"},
      {52, std::nullopt, std::nullopt, "a gap in the tables"},
      {63, std::nullopt, std::nullopt, "Function"},
      {127, std::nullopt, std::nullopt, "last code below 128"},
      {128, std::nullopt, std::nullopt, "beyond every Mac key code"},
      {0xFFFF, std::nullopt, std::nullopt, "largest code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenSharingKeys::keysymForKeyCode(c.keyCode, false), c.unshifted) << c.what;
    EXPECT_EQ(ScreenSharingKeys::keysymForKeyCode(c.keyCode, true), c.shifted) << c.what;
  }
}

TEST(ScreenSharingKeys, TablesHoldEveryKeyOnceAndEachCharacterKeyTypesAKey) {
  // Shared by both loops below, so a key code listed in the special table and again in the
  // character table fails too.
  std::set<std::uint16_t> codes;
  std::set<std::uint32_t> specialSymbols;
  for (const auto& key : ScreenSharingKeys::specialKeys()) {
    EXPECT_TRUE(codes.insert(key.keyCode).second) << key.keyCode;
    // Special keys must not share a symbol. Character keys may: codes 42 and 93 both give 0x7C
    // with Shift, so the next loop checks their codes alone for duplicates.
    EXPECT_TRUE(specialSymbols.insert(key.keysym).second) << key.keyCode;
  }
  for (const auto& key : ScreenSharingKeys::characterKeys()) {
    EXPECT_TRUE(codes.insert(key.keyCode).second) << key.keyCode;
    // Only printable characters, so a character key never sends a control or special symbol.
    for (char32_t character : {key.unshifted, key.shifted})
      EXPECT_LT(*ScreenSharingKeys::keysym(character), 0x100u) << key.keyCode;
  }
  // Every printable ASCII character is on some key, shifted or not.
  std::set<std::uint32_t> typed;
  // Goes through the lookup by key code instead of reading the table fields, so the Shift choice
  // is covered as well. Symbols that several keys produce collapse in the set.
  for (const auto& key : ScreenSharingKeys::characterKeys())
    for (bool shifted : {false, true})
      typed.insert(*ScreenSharingKeys::keysymForKeyCode(key.keyCode, shifted));
  // Space at 0x20 counts as well, so it has to come from the character table, the source of this
  // set.
  for (std::uint32_t ascii = 0x20; ascii <= 0x7E; ++ascii)
    EXPECT_TRUE(typed.contains(ascii)) << ascii;
}

TEST(ScreenSharingKeys, CharactersGiveLatinOneOrUnicodeSymbols) {
  struct Case {
    // A plain number can hold values that a character literal cannot express, such as the lone
    // surrogate 0xD800 or 0x110000.
    char32_t character;
    Keysym keysym;
    const char* what;
  };
  // Printable Latin-1 keeps its own value, and line feed, carriage return and tab become keys.
  // Other valid code points get 0x1000000 added, so 0x20AC becomes 0x10020AC. The rows sit on both
  // sides of the borders: 0x7E and 0x7F, 0x9F and 0xA0, 0xFF and 0x100, 0x10FFFF and 0x110000.
  const Case cases[] = {
      {U'a', 0x61, "ASCII letter"},
      {U' ', 0x20, "space"},
      {U'~', 0x7E, "last printable ASCII"},
      {U'\u00A0', 0xA0, "no-break space, first printable Latin-1"},
      {U'\u00E9', 0xE9, "precomposed e acute"},
      {U'\u00FF', 0xFF, "last Latin-1"},
      {U'\n', 0xFF0D, "line feed is Return"},
      {U'\r', 0xFF0D, "carriage return is Return"},
      {U'\t', 0xFF09, "tab is Tab"},
      {0x00, 0x1000000, "NUL"},
      {0x01, 0x1000001, "other control characters take the Unicode form"},
      {0x1B, 0x100001B, "escape character"},
      {0x7F, 0x100007F, "delete character"},
      {0x85, 0x1000085, "C1 control"},
      {0x9F, 0x100009F, "last C1 control"},
      {0x100, 0x1000100, "first beyond Latin-1"},
      {U'\u20AC', 0x10020AC, "euro sign"},
      {U'\uFFFD', 0x100FFFD, "replacement character"},
      {U'\U0001F600', 0x101F600, "beyond the basic plane"},
      {0x10FFFF, 0x110FFFF, "last code point"},
      {0xD800, std::nullopt, "lone high surrogate"},
      {0xDFFF, std::nullopt, "lone low surrogate"},
      {0x110000, std::nullopt, "beyond Unicode"},
      {0xFFFFFFFF, std::nullopt, "largest value"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenSharingKeys::keysym(c.character), c.keysym) << c.what;
}

} // namespace
} // namespace tamberlyn
