// Reading a host's DNS-SD TXT record as it comes off the network (length-prefixed entries):
// never crashes, and every value it reports stands in an entry under its key.
#include "platform/linux/avahi_service_browser.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void checkReported(const std::optional<std::string>& value, std::string_view key,
                   const std::vector<std::string>& entries) {
  if (!value)
    return;
  const bool found = std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    const auto equals = entry.find('=');
    return equals != std::string::npos && sameKey(std::string_view(entry).substr(0, equals), key) &&
           std::string_view(entry).substr(equals + 1) == *value;
  });
  if (!found)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  // The record's wire form: each entry is one length byte and that many bytes.
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    entries.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
    at += 1 + length;
  }
  const HostTxtRecord record = decodeHostTxtRecord(entries);
  checkReported(record.tag, "t", entries);
  checkReported(record.version, "v", entries);
  checkReported(record.model, "m", entries);
  // The same entries read the same way again.
  if (!(decodeHostTxtRecord(entries) == record))
    std::abort();
  return 0;
}
