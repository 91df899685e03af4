#pragma once
// Float PCM to the wire's 16-bit interleaved PCM at one rate and channel count, and into packets.
#include "kit/media/audio_buffer.h"
#include "kit/media/audio_resampler.h"
#include "kit/protocol/media_packet.h"

#include <memory>
#include <optional>

namespace tamberlyn {

class PCMConverter {
public:
  // Nothing when the rate is not a positive whole number or the channel count is outside
  // 1...AudioBuffer::maxChannels.
  static std::optional<PCMConverter> make(double sampleRate, std::uint32_t channels);

  // Interleaved little-endian 16-bit samples; nothing for an empty buffer or a failed conversion.
  std::optional<Bytes> convert(const AudioBuffer& buffer);
  std::optional<AudioPacket> packet(const AudioBuffer& buffer, std::int64_t presentationMicros);

  double sampleRate() const { return sampleRate_; }
  std::uint32_t channels() const { return channels_; }

private:
  PCMConverter(double sampleRate, std::uint32_t channels)
      : sampleRate_(sampleRate), channels_(channels) {}
  double sampleRate_;
  std::uint32_t channels_;
  // Made for the format of the buffers it converts; replaced when that format changes.
  std::shared_ptr<AudioResampler> converter_;
};

} // namespace tamberlyn
