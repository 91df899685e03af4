/*
 * Resamples float audio to 16-bit interleaved samples at a fixed rate and channel count, then
 * writes them out as bytes, which `packet` wraps with format and time. The resampler is built on
 * first use and kept while the input format stays the same, so its filter runs on across buffers.
 */
#include "kit/media/pcm_converter.h"

#include <cmath>

namespace tamberlyn {

std::optional<PCMConverter> PCMConverter::make(double sampleRate, std::uint32_t channels) {
  // These are the limits AudioResampler::make puts on its output format. A whole rate also
  // survives the integer cast in `packet` unchanged.
  if (!std::isfinite(sampleRate) || sampleRate < 1 || std::floor(sampleRate) != sampleRate ||
      sampleRate > 768'000 || channels == 0 || channels > AudioBuffer::maxChannels)
    return std::nullopt;
  return PCMConverter(sampleRate, channels);
}

std::optional<Bytes> PCMConverter::convert(const AudioBuffer& buffer) {
  if (buffer.frameLength() == 0)
    return std::nullopt;
  if (!converter_ || converter_->inputRate() != buffer.sampleRate() ||
      converter_->inputChannels() != buffer.channelCount()) {
    converter_ = AudioResampler::make(buffer.sampleRate(), buffer.channelCount(), sampleRate_,
                                      channels_, AudioResampler::Output::interleavedInt16);
    if (!converter_)
      return std::nullopt;
  }
  std::vector<std::int16_t> samples;
  const auto capacity = resampledCapacity(buffer.frameLength(), buffer.sampleRate(), sampleRate_);
  const auto frames = converter_->convert(buffer, capacity, nullptr, &samples);
  // A very short buffer can yield no frames while the filter fills; its samples wait in the
  // resampler and come out with later buffers.
  if (!frames || *frames == 0)
    return std::nullopt;
  Bytes bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Going through unsigned keeps the shift free of sign bits: -2 becomes 0xfffe and is written
    // as 0xfe, 0xff.
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

std::optional<AudioPacket> PCMConverter::packet(const AudioBuffer& buffer,
                                                std::int64_t presentationMicros) {
  auto bytes = convert(buffer);
  if (!bytes)
    return std::nullopt;
  AudioPacket packet;
  packet.encoding = AudioEncoding::pcm16;
  packet.sampleRate = static_cast<std::uint32_t>(sampleRate_);
  packet.channels = static_cast<std::uint8_t>(channels_);
  packet.presentationMicros = presentationMicros;
  packet.samples = std::move(*bytes);
  return packet;
}

} // namespace tamberlyn
