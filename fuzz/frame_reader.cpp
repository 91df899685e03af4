// Feeds a FrameReader arbitrary bytes in arbitrary pieces. The first byte of the input picks the
// piece sizes, so one input explores both byte-at-a-time and bulk delivery.
#include "kit/protocol/frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const ByteView input(data + 1, size - 1);
  FrameReader reader;
  std::size_t consumed = 0;
  std::size_t fed = 0;
  bool failed = false;
  for (std::size_t at = 0; at < input.size() && !failed; at += step) {
    const ByteView piece = input.subspan(at, std::min(step, input.size() - at));
    reader.append(piece);
    fed += piece.size();
    try {
      while (auto frame = reader.next()) {
        if (frame->payload.size() > static_cast<std::size_t>(FrameCodec::maxPayloadSize)) {
          std::abort();
        }
        // What came out must be exactly the bytes that went in, re-encoded.
        const Bytes wire = FrameCodec::encode(*frame);
        if (!std::equal(wire.begin(), wire.end(), input.begin() + consumed)) {
          std::abort();
        }
        consumed += wire.size();
      }
    } catch (const FrameCodec::DecodeError& error) {
      failed = true;
      // The error is sticky: the buffer is untouched and the next call throws the same.
      try {
        reader.next();
        std::abort();
      } catch (const FrameCodec::DecodeError& again) {
        if (!(again == error)) {
          std::abort();
        }
      }
    }
    if (reader.bufferedSize() != fed - consumed) {
      std::abort();
    }
  }
  return 0;
}
