// Decodes arbitrary bytes as the stored documents: a list of paired devices (the trust stores and
// the access file), a paired Mac and a remembered Mac account. Whatever decodes must encode and
// decode again to an equal value; nothing else may escape but the decoder's own error.
#include "kit/stores/mac_account.h"
#include "kit/stores/saved_host.h"
#include "kit/stores/stored_value_coding.h"
#include "kit/stores/trusted_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {
template <typename T> void roundTrip(ByteView bytes) {
  T value;
  try {
    value = decodeStoredValue<T>(bytes);
  } catch (const JsonDecodeError&) {
    return;
  }
  // Dates settle after one pass through their double form; compare from there on.
  const T settled = decodeStoredValue<T>(encodeStoredValue(value));
  if (!(decodeStoredValue<T>(encodeStoredValue(settled)) == settled))
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  roundTrip<TrustedDeviceList>(bytes);
  roundTrip<SavedHost>(bytes);
  roundTrip<MacAccount>(bytes);
  return 0;
}
