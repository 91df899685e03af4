// Base32 both ways. Any bytes encode to alphabet text of the right length that decodes to the
// same bytes; any text that decodes re-encodes to itself up to the bits the last character
// leaves over, and case never changes what it decodes to.
//
// Input: one mode byte (even: the rest are bytes to encode, odd: the rest is text to decode).
#include "kit/security/base32.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tamberlyn;

namespace {

[[noreturn]] void fail() {
  std::abort();
}

void bytesRoundTrip(ByteView bytes) {
  const std::string text = Base32::encode(bytes);
  if (text.size() != (bytes.size() * 8 + 4) / 5)
    fail();
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return Base32::alphabet.find(c) != std::string_view::npos; }))
    fail();
  const auto decoded = Base32::decode(text);
  if (!decoded || *decoded != Bytes(bytes.begin(), bytes.end()))
    fail();
}

void textRoundTrip(std::string_view text) {
  const auto decoded = Base32::decode(text);
  if (!decoded)
    return;
  bytesRoundTrip(*decoded);
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii)
    return;
  // Plain alphabet text: whole characters come back as they were typed, upper-cased; the last
  // one may differ only in bits past the last whole byte.
  std::string upper(text);
  std::string lower(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (Base32::decode(upper) != decoded || Base32::decode(lower) != decoded)
    fail();
  const std::string again = Base32::encode(*decoded);
  if (again.size() > upper.size() || upper.size() - again.size() > 1)
    fail(); // at most one character of leftover bits is dropped
  if (!again.empty() && again.compare(0, again.size() - 1, upper, 0, again.size() - 1) != 0)
    fail();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  if ((data[0] & 1) == 0)
    bytesRoundTrip(ByteView(data + 1, size - 1));
  else
    textRoundTrip(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
