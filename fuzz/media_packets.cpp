// Both media packet parsers on arbitrary input; whatever parses must serialize back to bytes that
// parse to an equal packet.
#include "kit/protocol/byte_order.h"
#include "kit/protocol/media_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {
template <typename Packet> void roundTrip(ByteView input) {
  try {
    const Packet packet = Packet::parse(input);
    if (!(Packet::parse(packet.serialized()) == packet)) {
      std::abort();
    }
  } catch (const MediaPacketError&) {
  } catch (const ByteReader::ReadError&) {
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  roundTrip<VideoPacket>(input);
  roundTrip<AudioPacket>(input);
  return 0;
}
