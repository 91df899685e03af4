/*
 * Turns a received packet into planar float. PCM packets are unpacked one sample at a time with no
 * memory of earlier ones, while Opus packets go through a decoder held between calls, because Opus
 * decodes each packet with state left by those before it. Packets of one stream must therefore
 * arrive in order.
 */
#include "kit/media/audio_packet_decoder.h"

namespace tamberlyn {

std::optional<AudioBuffer> PCMDecoding::buffer(const AudioPacket& packet) {
  const std::size_t channels = packet.channels;
  if (channels == 0)
    return std::nullopt;
  const std::size_t frameBytes = 2 * channels;
  if (packet.samples.size() < frameBytes)
    return std::nullopt;
  const std::size_t frames = packet.samples.size() / frameBytes;
  // The rate and channel count are the sender's: AudioBuffer::make refuses what cannot be sized.
  auto buffer = AudioBuffer::make(packet.sampleRate, packet.channels, frames);
  if (!buffer)
    return std::nullopt;
  const std::uint8_t* bytes = packet.samples.data();
  for (std::size_t c = 0; c < channels; ++c) {
    float* out = buffer->channel(static_cast<std::uint32_t>(c));
    for (std::size_t i = 0; i < frames; ++i) {
      // In stereo, frame 3 of channel 1 starts at byte (3 * 2 + 1) * 2 = 14.
      const std::size_t at = (i * channels + c) * 2;
      // Built from single bytes, so the host's byte order does not matter: 0x00 0x80 gives -32768
      // and then -1.0.
      const auto sample = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(bytes[at] | (static_cast<std::uint16_t>(bytes[at + 1]) << 8)));
      out[i] = static_cast<float>(sample) * (1.0f / 32768.0f);
    }
  }
  return buffer;
}

AudioPacketDecoder::AudioPacketDecoder(OpusDecoderFactory makeOpus)
    : makeOpus_(makeOpus ? std::move(makeOpus) : OpusDecoderFactory(&OpusDecoder::make)) {}

std::optional<AudioBuffer> AudioPacketDecoder::decode(const AudioPacket& packet) {
  if (packet.encoding != AudioEncoding::opus)
    return PCMDecoding::buffer(packet);
  // A failed make leaves `opus_` null, so the next Opus packet tries again even with the same
  // channel count.
  if (!opus_ || opusChannels_ != packet.channels) {
    opus_ = makeOpus_(packet.channels);
    opusChannels_ = packet.channels;
  }
  if (!opus_)
    return std::nullopt;
  // The packet's own rate is not consulted: Opus always decodes at 48 kHz.
  return opus_->decode(packet.samples);
}

} // namespace tamberlyn
