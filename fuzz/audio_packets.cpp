// Received audio bytes as the player and the virtual microphone take them: parsed, then decoded
// by one packet decoder that lives for the whole input, as a player's lives across packets.
// Whatever decodes must stay inside what a peer may make us hold: Opus at 48 kHz with at most 1,920
// frames and the packet's channels, PCM with exactly the frames its bytes carry.
//
// Input: packets as [length, 2 bytes big-endian][packet]; a last short one takes what is left.
#include "kit/media/audio_packet_decoder.h"
#include "kit/protocol/byte_order.h"
#include "kit/protocol/media_packet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {

void check(AudioPacketDecoder& decoder, ByteView bytes) {
  AudioPacket packet;
  try {
    packet = AudioPacket::parse(bytes);
  } catch (const MediaPacketError&) {
    return;
  } catch (const ByteReader::ReadError&) {
    return;
  }
  const auto buffer = decoder.decode(packet);
  if (!buffer)
    return;
  if (buffer->channelCount() != packet.channels || buffer->frameLength() == 0)
    std::abort();
  if (packet.encoding == AudioEncoding::opus) {
    if (buffer->sampleRate() != 48'000 || buffer->frameLength() > opus::decodeCapacity)
      std::abort();
  } else if (buffer->frameLength() != packet.samples.size() / (2u * packet.channels) ||
             buffer->sampleRate() != packet.sampleRate) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made for each input, so that a saved input replays alone exactly as it ran.
  AudioPacketDecoder decoder;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    check(decoder, ByteView(data + at, take));
    at += take;
  }
  return 0;
}
