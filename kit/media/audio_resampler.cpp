/*
 * Wraps a libswresample context that turns planar float into another rate, channel count and
 * sample layout. `make` fixes the formats and hands the context to the object, `convert` pushes
 * one buffer through it, and the destructor frees it. The context carries filter history from call
 * to call, so the buffers of one stream must pass through the same object in order. Callers size
 * the output with `resampledCapacity`.
 */
#include "kit/media/audio_resampler.h"

#include <cmath>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tamberlyn {

namespace {
// Rates libswresample takes as whole numbers; fractional rates are refused rather than rounded
// into a wrong pitch.
std::optional<int> wholeRate(double rate) {
  // The finite test and the ceiling also keep the cast to int in range. 44100 passes, 44100.5
  // fails the floor test.
  if (!std::isfinite(rate) || rate < 1 || rate > 768'000 || std::floor(rate) != rate)
    return std::nullopt;
  return static_cast<int>(rate);
}
} // namespace

std::size_t resampledCapacity(std::size_t frames, double inputRate, double outputRate) {
  // 960 frames from 24000 to 48000 give 1920 + 64 = 1984. The input rate must not be 0; callers
  // here build the resampler first, which refuses such a rate.
  return static_cast<std::size_t>(static_cast<double>(frames) * (outputRate / inputRate)) + 64;
}

std::unique_ptr<AudioResampler> AudioResampler::make(double inputRate, std::uint32_t inputChannels,
                                                     double outputRate,
                                                     std::uint32_t outputChannels, Output output) {
  const auto inRate = wholeRate(inputRate);
  const auto outRate = wholeRate(outputRate);
  if (!inRate || !outRate || inputChannels == 0 || inputChannels > AudioBuffer::maxChannels ||
      outputChannels == 0 || outputChannels > AudioBuffer::maxChannels)
    return nullptr;
  AVChannelLayout inLayout;
  AVChannelLayout outLayout;
  av_channel_layout_default(&inLayout, static_cast<int>(inputChannels));
  av_channel_layout_default(&outLayout, static_cast<int>(outputChannels));
  SwrContext* context = nullptr;
  // FLTP has one plane per channel, S16 a single interleaved plane; the `out` pointers in
  // `convert` must match this choice.
  const auto outFormat = output == Output::planarFloat ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
  const int made = swr_alloc_set_opts2(&context, &outLayout, outFormat, *outRate, &inLayout,
                                       AV_SAMPLE_FMT_FLTP, *inRate, 0, nullptr);
  // The context has its own copies of the layouts, so the locals are released whether or not it
  // was made.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (made < 0 || !context)
    return nullptr;
  if (swr_init(context) < 0) {
    swr_free(&context);
    return nullptr;
  }
  // From here on the destructor frees the context. Plain `new` is needed because std::make_unique
  // cannot reach the private constructor.
  std::unique_ptr<AudioResampler> resampler(new AudioResampler());
  resampler->context_ = context;
  resampler->inputRate_ = inputRate;
  resampler->inputChannels_ = inputChannels;
  resampler->outputRate_ = outputRate;
  resampler->outputChannels_ = outputChannels;
  resampler->output_ = output;
  return resampler;
}

AudioResampler::~AudioResampler() {
  swr_free(&context_);
}

std::optional<std::size_t> AudioResampler::convert(const AudioBuffer& input, std::size_t capacity,
                                                   AudioBuffer* planar,
                                                   std::vector<std::int16_t>* interleaved) {
  constexpr auto intMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // libswresample counts frames in int, so anything larger would be mangled by the casts in the
  // call below.
  if (!input.hasFormat(inputRate_, inputChannels_) || input.frameLength() > intMax ||
      capacity > intMax)
    return std::nullopt;
  std::vector<const std::uint8_t*> in(inputChannels_);
  for (std::uint32_t c = 0; c < inputChannels_; ++c)
    in[c] = reinterpret_cast<const std::uint8_t*>(input.channel(c));

  std::vector<std::uint8_t*> out;
  // Just the pointer that matches `output_` is dereferenced; the other may be null.
  if (output_ == Output::planarFloat) {
    auto made = AudioBuffer::make(outputRate_, outputChannels_, capacity);
    if (!made)
      return std::nullopt;
    *planar = std::move(*made);
    for (std::uint32_t c = 0; c < outputChannels_; ++c)
      out.push_back(reinterpret_cast<std::uint8_t*>(planar->channel(c)));
  } else {
    interleaved->assign(capacity * outputChannels_, 0);
    out.push_back(reinterpret_cast<std::uint8_t*>(interleaved->data()));
  }
  // The whole input once, then whatever the filter still holds fits in the 64 spare frames
  // only partly; the rest stays in the context for the next buffer, as a stream converter does.
  const int got = swr_convert(context_, out.data(), static_cast<int>(capacity), in.data(),
                              static_cast<int>(input.frameLength()));
  if (got < 0)
    return std::nullopt;
  const auto frames = static_cast<std::size_t>(got);
  // Cuts the output from its capacity back to what was produced. 0 frames is a valid result while
  // the filter is still filling.
  if (output_ == Output::planarFloat)
    planar->setFrameLength(frames);
  else
    interleaved->resize(frames * outputChannels_);
  return frames;
}

} // namespace tamberlyn
