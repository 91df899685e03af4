// Decodes arbitrary bytes as an input event. Whatever decodes is valid, must encode again and
// decode to an equal event; nothing else may escape but the two coding errors.
#include "kit/protocol/input_event.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputEvent event;
  try {
    event = InputCoding::decode(ByteView(data, size));
  } catch (const InputCoding::Error&) {
    return 0;
  } catch (const JsonDecodeError&) {
    return 0;
  }
  if (!event.isValid()) {
    std::abort();
  }
  Bytes encoded;
  try {
    encoded = InputCoding::encode(event);
  } catch (const InputCoding::Error&) {
    // Our form may be a few bytes longer than the peer's (1.0 for 1), so an input right at the
    // size limit can be refused on the way back out; nothing else may be.
    if (size + 1024 < InputCoding::maxPayloadSize) {
      std::abort();
    }
    return 0;
  }
  if (!(InputCoding::decode(encoded) == event)) {
    std::abort();
  }
  return 0;
}
