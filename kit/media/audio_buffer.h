#pragma once
// Decoded sound as the kit passes it between codecs, converters and players: planar 32-bit float
// samples, one vector per channel, all of the same length, at a sample rate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamberlyn {

class AudioBuffer {
public:
  // Largest channel count a buffer is made with; the sound paths use 1 or 2, captured sound may
  // bring a few more.
  static constexpr std::uint32_t maxChannels = 8;

  AudioBuffer() = default;
  // Nothing for a rate that is not a positive finite number or a channel count outside
  // 1...maxChannels: these come from peers and must be checked before anything is sized.
  static std::optional<AudioBuffer> make(double sampleRate, std::uint32_t channels,
                                         std::size_t frames);

  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return static_cast<std::uint32_t>(channels_.size()); }
  std::size_t frameLength() const { return channels_.empty() ? 0 : channels_[0].size(); }
  // Same rate and channel count: what decides whether a converter can be reused.
  bool sameFormat(const AudioBuffer& other) const {
    return sampleRate_ == other.sampleRate_ && channelCount() == other.channelCount();
  }
  bool hasFormat(double sampleRate, std::uint32_t channels) const {
    return sampleRate_ == sampleRate && channelCount() == channels;
  }

  float* channel(std::uint32_t index) { return channels_[index].data(); }
  const float* channel(std::uint32_t index) const { return channels_[index].data(); }
  // Shortens or lengthens every channel (new frames are silent).
  void setFrameLength(std::size_t frames);

private:
  double sampleRate_ = 0;
  std::vector<std::vector<float>> channels_;
};

} // namespace tamberlyn
