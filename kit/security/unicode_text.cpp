/*
 * Converts between UTF-8 and code points and classifies or folds single characters by fixed
 * ranges. Both decodeUtf8 and isValidUtf8 run the same decoder: the first keeps the repaired text,
 * the second keeps the verdict. The character functions hold no state and do not call each other,
 * so a caller picks the order in which it applies them.
 */
#include "kit/security/unicode_text.h"

namespace tamberlyn::unicode {

namespace {

// Decodes into `out`; returns whether every sequence was well formed.
bool decode(std::string_view text, std::u32string& out) {
  bool clean = true;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest value that needs this length. The bytes C0 AF decode to 0x2F, which is below
    // 0x80, so the overlong form is refused further down.
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
      out.push_back(replacement);
      clean = false;
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text is invalid from the start, which keeps the loop
    // from reading past the end.
    bool valid = i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80)
        valid = false;
      else
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (!valid || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(replacement);
      clean = false;
      // Moves one byte, not the whole claimed length, so a good character after a broken sequence
      // survives: E2 82 41 gives two replacements and then "A".
      ++i;
      continue;
    }
    out.push_back(c);
    i += length;
  }
  return clean;
}

} // namespace

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  // Each pass takes at least one byte and adds one code point, so the byte count is an upper
  // bound.
  out.reserve(text.size());
  decode(text, out);
  return out;
}

bool isValidUtf8(std::string_view text) {
  std::u32string ignored;
  return decode(text, ignored);
}

// The lead byte carries the length and the top bits, and each later byte carries six more. U+0416
// becomes D0 96.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text)
    appendUtf8(out, c);
  return out;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool extendsCharacter(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || c == 0x200D ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

char32_t halfWidth(char32_t c) {
  // Both ranges run in the same order, so a fixed shift is enough: U+FF21 becomes 0x41, "A".
  return (c >= 0xFF01 && c <= 0xFF5E) ? c - 0xFF01 + 0x21 : c;
}

std::u32string upperCase(char32_t c) {
  if (c >= U'a' && c <= U'z')
    return {c - 0x20};
  if (c >= 0x0430 && c <= 0x044F)
    return {c - 0x20}; // а..я
  // This block lies 0x50 above its capitals, not 0x20 as the one before: U+0451 becomes U+0401.
  if (c >= 0x0450 && c <= 0x045F)
    return {c - 0x50}; // ѐ..џ
  switch (c) {
  case 0x0131:
    return U"I"; // dotless i
  case 0x017F:
    return U"S"; // long s
  case 0x04AF:
    return {0x04AE}; // straight u
  // Old Cyrillic forms whose capitals are in the look-alike table.
  case 0x1C80:
    return {0x0412};
  case 0x1C82:
    return {0x041E};
  case 0x1C83:
    return {0x0421};
  case 0x1C84:
  case 0x1C85:
    return {0x0422};
  // Expansions: more than one letter, so never a single code character.
  case 0x00DF:
    return U"SS";
  case 0xFB00:
    return U"FF";
  case 0xFB01:
    return U"FI";
  case 0xFB02:
    return U"FL";
  case 0xFB03:
    return U"FFI";
  case 0xFB04:
    return U"FFL";
  case 0xFB05:
  case 0xFB06:
    return U"ST";
  default:
    return {c};
  }
}

} // namespace tamberlyn::unicode
