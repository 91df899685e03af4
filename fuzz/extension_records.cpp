// The camera extension's records file: any bytes read as records or as nothing, never a crash;
// records read back equal after writing, and the pending state is always one of the three.
#include "host/components/component_records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = Components::parseExtensionRecords(text);
  const auto pending = Components::cameraExtensionPending(records, "Q7KWZ3RX5N");
  if (pending != CameraExtensionPending::none && !records)
    std::abort(); // damage reads as nothing pending
  if (!records)
    return 0;
  if (Components::parseExtensionRecords(Components::encodeExtensionRecords(*records)) != records)
    std::abort();
  return 0;
}
