/*
 * Splits a URL into scheme, host and query items, and escapes text so that it can stand in one.
 * parse first refuses characters that may not appear, then cuts the text at its delimiters, and
 * decodes percent escapes last, part by part. That order matters: an escaped "&" or "=" inside a
 * value is still "%26" or "%3D" while the query is being split. What percentEncode writes uses
 * characters that parse accepts.
 */
#include "kit/security/url_query.h"

#include "kit/security/unicode_text.h"

namespace tamberlyn::UrlQuery {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Characters that may stand in a URL as written (RFC 3986 reserved and unreserved, and '%').
bool isUrlCharacter(char c) {
  if (isAlpha(c) || isDigit(c))
    return true;
  switch (c) {
  case '-':
  case '.':
  case '_':
  case '~':
  case ':':
  case '/':
  case '?':
  case '#':
  case '[':
  case ']':
  case '@':
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
  case '%':
    return true;
  default:
    return false;
  }
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the sign: in "%4" the index i + 2 is 2, equal to the size, so the
    // escape is broken.
    if (i + 2 >= text.size())
      return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step moves past the last of the three characters.
    i += 2;
  }
  // Decoded text must be UTF-8; a URL whose parts are not is unreadable.
  if (!unicode::isValidUtf8(out))
    return std::nullopt;
  return out;
}

} // namespace

std::optional<Url> parse(std::string_view text) {
  for (char c : text)
    if (!isUrlCharacter(c))
      return std::nullopt;

  // scheme ":" — a letter, then letters, digits, "+", "-", ".".
  const std::size_t colon = text.find(':');
  // Finding a colon at index 1 or later also guarantees that text[0] exists.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
    return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  Url url;
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment plays no part; drop it first so a '?' inside it is not a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);

  std::optional<std::string_view> query;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // Without a "/" find returns npos, and substr then keeps the whole authority.
    authority = authority.substr(0, authority.find('/'));
    // User information ends at the last "@" and is dropped, so "user@pair" has the host "pair".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string_view host = authority;
    // A bracketed host is an IPv6 literal with colons of its own, so the search for a port leaves
    // it alone.
    if (!host.starts_with('[')) {
      // A port follows the last ':'; it must be digits.
      if (const std::size_t portColon = host.rfind(':'); portColon != std::string_view::npos) {
        for (char c : host.substr(portColon + 1))
          if (!isDigit(c))
            return std::nullopt;
        // "pair:80" becomes "pair". An empty port, as in "pair:", passes the digit check and is
        // cut off as well.
        host = host.substr(0, portColon);
      }
    }
    auto decodedHost = percentDecode(host);
    if (!decodedHost)
      return std::nullopt;
    url.host = std::move(*decodedHost);
  } else {
    // The path must still be well formed even though nothing reads it.
    if (!percentDecode(rest))
      return std::nullopt;
  }

  if (query) {
    std::vector<Item> items;
    std::string_view remaining = *query;
    // Runs once more than there are "&" signs, so an empty query still gives one item with an
    // empty name and no value, and a trailing "&" adds such an item.
    while (true) {
      const std::size_t amp = remaining.find('&');
      const std::string_view part = remaining.substr(0, amp);
      Item item;
      // The first "=" divides name and value; later ones belong to the value, so "t=a=b" has the
      // value "a=b".
      const std::size_t equals = part.find('=');
      auto name = percentDecode(part.substr(0, equals));
      if (!name)
        return std::nullopt;
      item.name = std::move(*name);
      if (equals != std::string_view::npos) {
        auto value = percentDecode(part.substr(equals + 1));
        if (!value)
          return std::nullopt;
        item.value = std::move(*value);
      }
      items.push_back(std::move(item));
      if (amp == std::string_view::npos)
        break;
      remaining = remaining.substr(amp + 1);
    }
    url.query = std::move(items);
  }
  return url;
}

// With repeated names the earliest item wins. The pointer refers into `items` and is valid as long
// as that vector is neither changed nor destroyed.
const Item* firstItem(const std::vector<Item>& items, std::string_view name) {
  for (const Item& item : items)
    if (item.name == name)
      return &item;
  return nullptr;
}

std::string percentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Made unsigned because char may be signed, and a negative value would index outside the
      // digits. Byte C3 is written as "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}

} // namespace tamberlyn::UrlQuery
