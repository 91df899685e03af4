#pragma once
// One libswresample context from planar float of one rate and layout to another rate and layout,
// with the default channel layouts for the counts (so more channels are mixed down and one is
// spread up). Made once per input format and reused.
#include "kit/media/audio_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>

struct SwrContext;

namespace tamberlyn {

class AudioResampler {
public:
  enum class Output { planarFloat, interleavedInt16 };

  // Nothing when libswresample refuses the formats.
  static std::unique_ptr<AudioResampler> make(double inputRate, std::uint32_t inputChannels,
                                              double outputRate, std::uint32_t outputChannels,
                                              Output output);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // The converted frames for one whole input buffer (in this resampler's input format), at most
  // `capacity` frames; nothing on an error. Planar float output goes to `planar`, 16-bit output
  // to `interleaved`, the frame count is returned.
  std::optional<std::size_t> convert(const AudioBuffer& input, std::size_t capacity,
                                     AudioBuffer* planar, std::vector<std::int16_t>* interleaved);

  double inputRate() const { return inputRate_; }
  std::uint32_t inputChannels() const { return inputChannels_; }

private:
  AudioResampler() = default;
  SwrContext* context_ = nullptr;
  double inputRate_ = 0;
  std::uint32_t inputChannels_ = 0;
  double outputRate_ = 0;
  std::uint32_t outputChannels_ = 0;
  Output output_ = Output::planarFloat;
};

// Output capacity of a conversion: the input frames scaled by the rates, truncated, plus 64.
std::size_t resampledCapacity(std::size_t frames, double inputRate, double outputRate);

} // namespace tamberlyn
