// Feeds the helper's frame reader arbitrary bytes in arbitrary chunks and decodes every frame as
// a request and as a reply, as the daemon and the app do. No frame exceeds its limit, nothing
// crashes, and a decoded request encodes back to a frame that decodes the same way.
#include "host/helper/helper_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  // A small limit keeps the interesting lengths reachable.
  const std::size_t limit = 4096;
  ByteView input(data + 1, size - 1);
  HelperFrameReader reader(limit);
  while (!input.empty()) {
    const auto chunk = input.subspan(0, std::min(step, input.size()));
    const auto used = reader.feed(chunk);
    input = input.subspan(used);
    if (reader.state() == HelperFrameReader::State::frame) {
      const auto body = reader.takeFrame();
      if (body.size() == 0 || body.size() > limit)
        std::abort();
      (void)decodeHelperReply(body.view());
      if (auto request = decodeHelperRequest(body.view())) {
        const auto frame = encodeHelperRequestFrame(*request);
        const auto again = decodeHelperRequest(frame.view().subspan(helperFrameHeaderSize));
        if (!again || again->method != request->method || again->path != request->path ||
            again->user != request->user || again->accessFile != request->accessFile ||
            again->challenge != request->challenge ||
            again->password.has_value() != request->password.has_value())
          std::abort();
      }
      continue;
    }
    if (reader.state() != HelperFrameReader::State::needMore)
      break;
    if (used == 0)
      std::abort(); // a reader that needs more must take what it is given
  }
  return 0;
}
