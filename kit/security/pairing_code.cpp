/*
 * Reads a pairing code that was typed or pasted, allowing for the many ways people write it, and
 * formats codes for display. read first looks for a link and follows its token item; text that is
 * no link is walked character by character, skipping separators, mapping look-alikes into the
 * Base32 alphabet and collecting what cannot be mapped as rejected. Reading::token then decodes
 * the kept characters, and gives nothing unless their count and the decoded size are exact.
 */
#include "kit/security/pairing_code.h"

#include "kit/security/base32.h"
#include "kit/security/pairing.h"
#include "kit/security/unicode_text.h"
#include "kit/security/url_query.h"

#include <algorithm>

namespace tamberlyn::PairingCode {
namespace {

constexpr std::string_view linkPrefix = "tamberlyn:";
constexpr std::string_view tokenItem = "t";
// A pasted link inside a link inside a link is already absurd; stop there.
constexpr int maxLinkDepth = 4;

// Dashes, dots and other separators, plus zero-width characters that a paste can carry along
// unseen. None is in the Base32 alphabet, so skipping them loses no code letter.
bool isIgnored(char32_t c) {
  switch (c) {
  case U'-':
  case 0x2010:
  case 0x2011:
  case 0x2012:
  case 0x2013:
  case 0x2014:
  case U'_':
  case U'.':
  case 0x00B7:
  case 0x2022:
  case U'/':
  case U',':
  case U':':
  case 0x200B:
  case 0x2060:
  case 0xFEFF:
    return true;
  default:
    return false;
  }
}

// Upper-case Cyrillic letters that look like code letters.
std::optional<char32_t> cyrillicLookAlike(char32_t c) {
  // Lower-case forms have no case here, since normalise upper-cases first.
  switch (c) {
  case 0x0410:
    return U'A';
  case 0x0412:
    return U'B';
  case 0x0421:
    return U'C';
  case 0x0415:
    return U'E';
  case 0x041D:
    return U'H';
  case 0x0406:
    return U'I';
  case 0x0407:
    return U'I';
  case 0x0408:
    return U'J';
  case 0x041A:
    return U'K';
  case 0x041C:
    return U'M';
  case 0x041E:
    return U'O';
  case 0x0420:
    return U'P';
  case 0x0405:
    return U'S';
  case 0x0422:
    return U'T';
  case 0x0425:
    return U'X';
  case 0x0423:
    return U'Y';
  case 0x04AE:
    return U'Y';
  case 0x0417:
    return U'3';
  default:
    return std::nullopt;
  }
}

// The alphabet has no 0, 1 or 8, so each can stand for the letter it resembles without clashing
// with a real code digit.
std::optional<char32_t> digitLookAlike(char32_t c) {
  switch (c) {
  case U'0':
    return U'O';
  case U'1':
    return U'I';
  case U'8':
    return U'B';
  default:
    return std::nullopt;
  }
}

// One typed character (a base and any marks attached to it) to a code letter, or nothing.
std::optional<char> normalise(std::u32string_view typed) {
  // More than one code point means marks are attached; such a character is turned down, not read
  // as its bare base.
  if (typed.size() != 1)
    return std::nullopt;
  const std::u32string upper = unicode::upperCase(unicode::halfWidth(typed.front()));
  // Upper-casing can lengthen text, as ß becomes SS in Unicode, and one typed character must give
  // one code letter.
  if (upper.size() != 1)
    return std::nullopt;
  char32_t c = upper.front();
  if (auto latin = cyrillicLookAlike(c))
    c = *latin;
  else if (auto letter = digitLookAlike(c))
    c = *letter;
  if (Base32::valueOf(c) < 0)
    return std::nullopt;
  // c is now A to Z or 2 to 7, so the cast loses nothing.
  return static_cast<char>(c);
}

// points must be the decoding of this same text, or the byte offsets would not fit it.
std::string_view trimmed(std::string_view text, const std::u32string& points) {
  // Trim by code points, then map back to byte offsets of the (valid) prefix and suffix.
  std::size_t first = 0;
  while (first < points.size() && unicode::isWhiteSpace(points[first]))
    ++first;
  std::size_t last = points.size();
  // Stopping at first gives an empty result for text that is all white space, instead of letting
  // the two ends cross.
  while (last > first && unicode::isWhiteSpace(points[last - 1]))
    --last;
  // White space is all ASCII or well-formed UTF-8, so byte lengths add up exactly.
  std::size_t head = 0;
  for (std::size_t i = 0; i < first; ++i)
    head += unicode::encodeUtf8({&points[i], 1}).size();
  std::size_t tail = 0;
  for (std::size_t i = last; i < points.size(); ++i)
    tail += unicode::encodeUtf8({&points[i], 1}).size();
  return text.substr(head, text.size() - head - tail);
}

std::optional<std::string> linkToken(std::string_view text) {
  const std::u32string points = unicode::decodeUtf8(text);
  const std::string_view candidate = trimmed(text, points);
  if (candidate.size() < linkPrefix.size())
    return std::nullopt;
  // ASCII case is ignored, so a link starting with TAMBERLYN: is accepted too.
  for (std::size_t i = 0; i < linkPrefix.size(); ++i) {
    char c = candidate[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != linkPrefix[i])
      return std::nullopt;
  }
  // A link that does not parse or has no token value is no error: readAt then reads the whole text
  // as a typed code.
  const auto url = UrlQuery::parse(candidate);
  if (!url || !url->query)
    return std::nullopt;
  const UrlQuery::Item* item = UrlQuery::firstItem(*url->query, tokenItem);
  if (!item || !item->value)
    return std::nullopt;
  return item->value;
}

Reading readAt(std::string_view text, int depth) {
  // A token value may itself be a link. Depths 0 to 3 can each unwrap one, and the text at depth 4
  // is read as a plain code, so the recursion ends.
  if (depth < maxLinkDepth) {
    if (auto value = linkToken(text))
      return readAt(*value, depth + 1);
  }
  Reading reading;
  const std::u32string points = unicode::decodeUtf8(text);
  for (std::size_t i = 0; i < points.size();) {
    // Gathers the marks that belong to this code point, so a rejected character is reported whole.
    std::size_t end = i + 1;
    while (end < points.size() && unicode::extendsCharacter(points[end]))
      ++end;
    const std::u32string_view typed(&points[i], end - i);
    // Moved on before the continue below, so no path can loop on the same character.
    i = end;
    if (typed.size() == 1 && (unicode::isWhiteSpace(typed[0]) || isIgnored(typed[0])))
      continue;
    const auto letter = normalise(typed);
    if (!letter) {
      reading.rejected.push_back(unicode::encodeUtf8(typed));
    } else if (reading.characters.size() >= length) {
      // Set just by a usable letter beyond the full code; trailing separators and rejected
      // characters do not count.
      reading.tooLong = true;
    } else {
      reading.characters.push_back(*letter);
    }
  }
  return reading;
}

} // namespace

std::optional<SecretBytes> Reading::token() const {
  // A partial code has to stop here, because decode would return fewer bytes rather than fail.
  if (characters.size() != length)
    return std::nullopt;
  auto bytes = Base32::decode(characters);
  if (!bytes || bytes->size() != Pairing::tokenLength)
    return std::nullopt;
  return SecretBytes::adopt(*bytes);
}

std::string Reading::display() const {
  return PairingCode::display(characters);
}

std::string display(ByteView token) {
  const std::string text = Base32::encode(token);
  // The explicit view picks the overload that groups text; the ByteView one would encode it a
  // second time.
  return display(std::string_view(text));
}

std::string display(std::string_view characters) {
  // Groups are cut by characters, not bytes, so non-ASCII text keeps whole characters.
  const std::u32string points = unicode::decodeUtf8(characters);
  std::string out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Written before every group but the first, so no separator leads or trails.
    if (i > 0 && i % groupSize == 0)
      out.append(separator);
    unicode::appendUtf8(out, points[i]);
  }
  return out;
}

Reading read(std::string_view text) {
  return readAt(text, 0);
}

std::optional<SecretBytes> token(std::string_view text) {
  return read(text).token();
}

} // namespace tamberlyn::PairingCode
