#include "kit/screensharing/screen_sharing_keys.h"

#include <array>

namespace tamberlyn::ScreenSharingKeys {

namespace {

constexpr std::uint32_t returnKeysym = 0xFF0D;
constexpr std::uint32_t tabKeysym = 0xFF09;
// X11 writes a character outside Latin-1 as this offset plus its code point.
constexpr std::uint32_t unicodeKeysymOffset = 0x01000000;

constexpr std::array<SpecialKey, 61> specialKeyTable{{
    {36, returnKeysym}, // Return
    {76, 0xFF8D},       // keypad Enter
    {48, tabKeysym},    // Tab
    {51, 0xFF08},       // Delete: BackSpace
    {117, 0xFFFF},      // Forward Delete: Delete
    {53, 0xFF1B},       // Escape
    {123, 0xFF51},      // Left
    {126, 0xFF52},      // Up
    {124, 0xFF53},      // Right
    {125, 0xFF54},      // Down
    {115, 0xFF50},      // Home
    {119, 0xFF57},      // End
    {116, 0xFF55},      // Page Up
    {121, 0xFF56},      // Page Down
    {56, 0xFFE1},       // left Shift
    {60, 0xFFE2},       // right Shift
    {59, 0xFFE3},       // left Control
    {62, 0xFFE4},       // right Control
    {58, 0xFFE9},       // left Option: Alt
    {61, 0xFFEA},       // right Option: Alt
    {55, 0xFFE7},       // left Command: Meta
    {54, 0xFFE8},       // right Command: Meta
    {57, 0xFFE5},       // Caps Lock
    {114, 0xFF63},      // Help sits where Insert is on other keyboards
    {65, 0xFFAE},       // keypad decimal point
    {67, 0xFFAA},       // keypad multiply
    {69, 0xFFAB},       // keypad plus
    {71, 0xFF7F},       // keypad Clear sits where Num Lock is on other keyboards
    {75, 0xFFAF},       // keypad divide
    {78, 0xFFAD},       // keypad minus
    {81, 0xFFBD},       // keypad equals
    // F1 to F20
    {122, 0xFFBE},
    {120, 0xFFBF},
    {99, 0xFFC0},
    {118, 0xFFC1},
    {96, 0xFFC2},
    {97, 0xFFC3},
    {98, 0xFFC4},
    {100, 0xFFC5},
    {101, 0xFFC6},
    {109, 0xFFC7},
    {103, 0xFFC8},
    {111, 0xFFC9},
    {105, 0xFFCA},
    {107, 0xFFCB},
    {113, 0xFFCC},
    {106, 0xFFCD},
    {64, 0xFFCE},
    {79, 0xFFCF},
    {80, 0xFFD0},
    {90, 0xFFD1},
    // keypad 0 to 9
    {82, 0xFFB0},
    {83, 0xFFB1},
    {84, 0xFFB2},
    {85, 0xFFB3},
    {86, 0xFFB4},
    {87, 0xFFB5},
    {88, 0xFFB6},
    {89, 0xFFB7},
    {91, 0xFFB8},
    {92, 0xFFB9},
}};

constexpr std::array<CharacterKey, 52> characterKeyTable{{
    {10, U'\u00A7', U'\u00B1'}, // ISO section key: section sign, plus-minus
    {93, U'\u00A5', U'|'},      // JIS yen key: yen sign, vertical bar
    {94, U'_', U'_'},           // JIS underscore key
    {95, U',', U','},           // JIS keypad comma
    {0, U'a', U'A'},
    {1, U's', U'S'},
    {2, U'd', U'D'},
    {3, U'f', U'F'},
    {4, U'h', U'H'},
    {5, U'g', U'G'},
    {6, U'z', U'Z'},
    {7, U'x', U'X'},
    {8, U'c', U'C'},
    {9, U'v', U'V'},
    {11, U'b', U'B'},
    {12, U'q', U'Q'},
    {13, U'w', U'W'},
    {14, U'e', U'E'},
    {15, U'r', U'R'},
    {16, U'y', U'Y'},
    {17, U't', U'T'},
    {18, U'1', U'!'},
    {19, U'2', U'@'},
    {20, U'3', U'#'},
    {21, U'4', U'$'},
    {22, U'6', U'^'},
    {23, U'5', U'%'},
    {24, U'=', U'+'},
    {25, U'9', U'('},
    {26, U'7', U'&'},
    {27, U'-', U'_'},
    {28, U'8', U'*'},
    {29, U'0', U')'},
    {30, U']', U'}'},
    {31, U'o', U'O'},
    {32, U'u', U'U'},
    {33, U'[', U'{'},
    {34, U'i', U'I'},
    {35, U'p', U'P'},
    {37, U'l', U'L'},
    {38, U'j', U'J'},
    {39, U'\'', U'"'},
    {40, U'k', U'K'},
    {41, U';', U':'},
    {42, U'\\', U'|'},
    {43, U',', U'<'},
    {44, U'/', U'?'},
    {45, U'n', U'N'},
    {46, U'm', U'M'},
    {47, U'.', U'>'},
    {49, U' ', U' '},
    {50, U'`', U'~'},
}};

// Every Mac virtual key code is below 128: one slot per code, filled from the two tables.
constexpr std::size_t keyCodeCount = 128;

struct Slot {
  enum class Kind : std::uint8_t { none, special, character } kind = Kind::none;
  std::uint32_t keysym = 0;
  char32_t unshifted = 0;
  char32_t shifted = 0;
};

// Builds the slots; returns an empty optional when a key code is out of range or listed twice,
// which the static_assert below turns into a build failure.
constexpr std::optional<std::array<Slot, keyCodeCount>> buildSlots() {
  std::array<Slot, keyCodeCount> slots{};
  for (const auto& key : specialKeyTable) {
    if (key.keyCode >= keyCodeCount || slots[key.keyCode].kind != Slot::Kind::none)
      return std::nullopt;
    slots[key.keyCode] = Slot{Slot::Kind::special, key.keysym, 0, 0};
  }
  for (const auto& key : characterKeyTable) {
    if (key.keyCode >= keyCodeCount || slots[key.keyCode].kind != Slot::Kind::none)
      return std::nullopt;
    slots[key.keyCode] = Slot{Slot::Kind::character, 0, key.unshifted, key.shifted};
  }
  return slots;
}

static_assert(buildSlots().has_value(), "a key code is out of range or in the tables twice");
constexpr std::array<Slot, keyCodeCount> slots = *buildSlots();

} // namespace

std::span<const SpecialKey> specialKeys() {
  return specialKeyTable;
}

std::span<const CharacterKey> characterKeys() {
  return characterKeyTable;
}

std::optional<std::uint32_t> keysym(char32_t character) {
  if (character == U'\n' || character == U'\r')
    return returnKeysym;
  if (character == U'\t')
    return tabKeysym;
  if (character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
    return std::nullopt;
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF))
    return static_cast<std::uint32_t>(character);
  return unicodeKeysymOffset + static_cast<std::uint32_t>(character);
}

std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode, bool shifted) {
  if (keyCode >= keyCodeCount)
    return std::nullopt;
  const Slot& slot = slots[keyCode];
  switch (slot.kind) {
  case Slot::Kind::special:
    return slot.keysym;
  case Slot::Kind::character:
    return keysym(shifted ? slot.shifted : slot.unshifted);
  case Slot::Kind::none:
    break;
  }
  return std::nullopt;
}

} // namespace tamberlyn::ScreenSharingKeys
