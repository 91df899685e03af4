// Received audio bytes as the player and the virtual microphone take them: parsed, then decoded
// by one long-lived packet decoder. Whatever decodes must stay inside what a peer may make us
// hold: Opus at 48 kHz with at most 1,920 frames and the packet's channels, PCM with exactly the
// frames its bytes carry.
#include "kit/media/audio_packet_decoder.h"
#include "kit/protocol/byte_order.h"
#include "kit/protocol/media_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept across inputs, as a player keeps it across packets.
  static AudioPacketDecoder decoder;
  AudioPacket packet;
  try {
    packet = AudioPacket::parse(ByteView(data, size));
  } catch (const MediaPacketError&) {
    return 0;
  } catch (const ByteReader::ReadError&) {
    return 0;
  }
  const auto buffer = decoder.decode(packet);
  if (!buffer)
    return 0;
  if (buffer->channelCount() != packet.channels || buffer->frameLength() == 0)
    std::abort();
  if (packet.encoding == AudioEncoding::opus) {
    if (buffer->sampleRate() != 48'000 || buffer->frameLength() > opus::decodeCapacity)
      std::abort();
  } else if (buffer->frameLength() != packet.samples.size() / (2u * packet.channels) ||
             buffer->sampleRate() != packet.sampleRate) {
    std::abort();
  }
  return 0;
}
