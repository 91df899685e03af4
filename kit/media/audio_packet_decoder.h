#pragma once
// Received audio packets of either encoding to float buffers.
#include "kit/media/audio_buffer.h"
#include "kit/media/opus_codec.h"
#include "kit/protocol/media_packet.h"

#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

namespace PCMDecoding {
// Interleaved signed 16-bit little-endian samples to planar float, each sample times 1/32768; a
// trailing partial frame is ignored. Nothing for 0 channels, a rate that is not positive, or less
// than one frame.
std::optional<AudioBuffer> buffer(const AudioPacket& packet);
} // namespace PCMDecoding

// Keeps one Opus decoder between packets and makes a new one only when the channel count
// changes. Used by one owner at a time.
class AudioPacketDecoder {
public:
  using OpusDecoderFactory = std::function<std::unique_ptr<OpusDecoder>(std::uint32_t channels)>;

  // `makeOpus` makes the Opus decoders (tests count them); libopus when empty.
  explicit AudioPacketDecoder(OpusDecoderFactory makeOpus = {});

  std::optional<AudioBuffer> decode(const AudioPacket& packet);

private:
  OpusDecoderFactory makeOpus_;
  std::unique_ptr<OpusDecoder> opus_;
  std::uint8_t opusChannels_ = 0;
};

} // namespace tamberlyn
