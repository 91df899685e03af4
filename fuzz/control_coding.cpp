// Decodes arbitrary bytes as a control message. Whatever decodes must encode again and decode to
// an equal message; nothing else may escape but the decoder's own error.
#include "kit/protocol/control_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ControlMessage message;
  try {
    message = ControlCoding::decode(ByteView(data, size));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  // Decoded numbers are finite, so the message always has a JSON form.
  const Bytes encoded = ControlCoding::encode(message);
  if (!(ControlCoding::decode(encoded) == message)) {
    std::abort();
  }
  return 0;
}
