/*
 * Creates silent planar buffers and resizes them, giving every channel the same length so that the
 * first can stand for all.
 */
#include "kit/media/audio_buffer.h"

#include <cmath>

namespace tamberlyn {

std::optional<AudioBuffer> AudioBuffer::make(double sampleRate, std::uint32_t channels,
                                             std::size_t frames) {
  // NaN would slip past `sampleRate <= 0`, hence the isfinite test.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0 || channels > maxChannels)
    return std::nullopt;
  AudioBuffer buffer;
  buffer.sampleRate_ = sampleRate;
  buffer.channels_.assign(channels, std::vector<float>(frames, 0.0f));
  return buffer;
}

void AudioBuffer::setFrameLength(std::size_t frames) {
  for (auto& samples : channels_)
    samples.resize(frames, 0.0f);
}

} // namespace tamberlyn
