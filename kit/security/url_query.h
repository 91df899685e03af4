#pragma once
// Just enough of generic URL syntax (RFC 3986) for invitation links: the scheme, the host of the
// authority, and the query split into items with percent-decoded names and values. A value is
// absent for an item without "=" and empty for "name=". '+' stays '+': it is not a space here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::UrlQuery {

struct Item {
  std::string name;
  std::optional<std::string> value;
};

struct Url {
  std::string scheme;                     // as written
  std::optional<std::string> host;        // percent-decoded; absent without "//"
  std::optional<std::vector<Item>> query; // absent without "?"
};

// Nothing for text that is no URL: no valid scheme, a space, control or non-ASCII character, a
// broken percent escape, or a percent-decoded part that is not UTF-8.
std::optional<Url> parse(std::string_view text);

// The first item named `name`, if any.
const Item* firstItem(const std::vector<Item>& items, std::string_view name);

// Writes every byte except the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percentEncode(std::string_view text);

} // namespace tamberlyn::UrlQuery
