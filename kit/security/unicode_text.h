#pragma once
// The little Unicode this module needs, as fixed tables: UTF-8 in and out, the White_Space
// property, full-width forms and the upper-casing of the characters that can end up as a code
// letter. A general Unicode library would be far larger than what typed codes call for.
#include <string>
#include <string_view>

namespace tamberlyn::unicode {

inline constexpr char32_t replacement = 0xFFFD;

// Code points of `text`; every malformed or overlong sequence, surrogate or value above U+10FFFF
// becomes one U+FFFD per offending byte.
std::u32string decodeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view text);

// The Unicode White_Space property (line ends included).
bool isWhiteSpace(char32_t c);

// Marks and joiners that attach to the character before them (one user-perceived character).
bool extendsCharacter(char32_t c);

// U+FF01..U+FF5E to their ASCII forms; anything else unchanged.
char32_t halfWidth(char32_t c);

// The upper case of one character, for the characters whose upper case is an ASCII letter, a
// Cyrillic letter or several ASCII letters (the "ß" and ligature expansions). Any other
// character comes back unchanged, which is exact for what the callers test afterwards: whether
// the result is one code letter or one key of the look-alike tables.
std::u32string upperCase(char32_t c);

} // namespace tamberlyn::unicode
