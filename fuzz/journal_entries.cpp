// Decodes arbitrary bytes as a journal event, an entry and a list of entries, the forms the sealed
// archive holds. Whatever decodes must encode and decode again to an equal value; nothing but the
// decoder's own error may escape.
#include "kit/journal/diagnostic_event.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace tamberlyn;

namespace {
template <typename T> void roundTrip(const Json& json) {
  std::optional<T> value;
  try {
    value = JsonCoding<T>::decode(json);
  } catch (const JsonDecodeError&) {
    return;
  }
  if (!(JsonCoding<T>::decode(parseJson(writeJson(JsonCoding<T>::encode(*value)))) == *value))
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json json;
  try {
    json = parseJson(ByteView(data, size));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  roundTrip<DiagnosticEvent>(json);
  roundTrip<DiagnosticEntry>(json);
  if (json.is_array()) {
    for (const auto& item : json)
      roundTrip<DiagnosticEntry>(item);
  }
  return 0;
}
