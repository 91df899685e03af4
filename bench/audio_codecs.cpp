// The codec cost of every 20 ms of sound: OpusEncoder.encode of one stereo 48 kHz frame beside
// opus_encode_float alone on the same samples and settings, and AudioPacketDecoder.decode of one
// packet beside opus_decode_float alone on the same packets. 44.1 kHz input, which goes through
// the resampler first, is reported beside them.
#include "kit/media/audio_packet_decoder.h"
#include "kit/media/opus_codec.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <numbers>
#include <opus/opus.h>

using namespace tamberlyn;

namespace {

constexpr std::int32_t bitRate = 64'000;
// A second of varied sound (two tones and a sweep), so the encoder has real work every frame.
constexpr std::size_t framesInSet = 50;

AudioBuffer soundFrame(double rate, std::size_t frames, std::size_t index) {
  auto buffer = AudioBuffer::make(rate, 2, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(index * frames + i) / rate;
    const double sweep = 200 + 3'000 * t;
    for (std::uint32_t c = 0; c < 2; ++c)
      buffer->channel(c)[i] =
          static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (c ? 440 : 660) * t) +
                             0.2 * std::sin(2 * std::numbers::pi * sweep * t));
  }
  return *buffer;
}

std::vector<AudioBuffer> frameSet(double rate, std::size_t frames) {
  std::vector<AudioBuffer> set;
  for (std::size_t i = 0; i < framesInSet; ++i)
    set.push_back(soundFrame(rate, frames, i));
  return set;
}

std::vector<AudioPacket> packetSet() {
  auto encoder = tamberlyn::OpusEncoder::make(2, bitRate);
  std::vector<AudioPacket> packets;
  for (const auto& frame : frameSet(48'000, 960))
    for (auto& packet : encoder->encode(frame))
      packets.push_back(std::move(packet));
  return packets;
}

void BM_OpusEncodeFloat(benchmark::State& state) {
  const auto set = frameSet(48'000, 960);
  // The samples as libopus takes them; interleaving is the caller's, outside the timing.
  std::vector<std::vector<float>> interleaved;
  for (const auto& frame : set) {
    auto& samples = interleaved.emplace_back(960 * 2);
    for (std::size_t i = 0; i < 960; ++i)
      for (std::uint32_t c = 0; c < 2; ++c)
        samples[i * 2 + c] = frame.channel(c)[i];
  }
  int error = 0;
  auto* encoder = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate));
  std::vector<std::uint8_t> out(opus::maxPacketBytes);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode_float(encoder, interleaved[next].data(), 960, out.data(),
                                               static_cast<opus_int32>(out.size())));
    next = (next + 1) % interleaved.size();
  }
  opus_encoder_destroy(encoder);
}

void BM_OpusEncoderEncode(benchmark::State& state) {
  const auto set = frameSet(48'000, 960);
  auto encoder = tamberlyn::OpusEncoder::make(2, bitRate);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder->encode(set[next]).data());
    next = (next + 1) % set.size();
  }
}

// 20 ms at 44.1 kHz: 882 frames, resampled to 48 kHz before encoding.
void BM_OpusEncoderEncode44k(benchmark::State& state) {
  const auto set = frameSet(44'100, 882);
  auto encoder = tamberlyn::OpusEncoder::make(2, bitRate);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder->encode(set[next]).data());
    next = (next + 1) % set.size();
  }
}

void BM_OpusDecodeFloat(benchmark::State& state) {
  const auto packets = packetSet();
  int error = 0;
  auto* decoder = opus_decoder_create(48'000, 2, &error);
  std::vector<float> out(opus::decodeCapacity * 2);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& bytes = packets[next].samples;
    benchmark::DoNotOptimize(opus_decode_float(decoder, bytes.data(),
                                               static_cast<opus_int32>(bytes.size()), out.data(),
                                               static_cast<int>(opus::decodeCapacity), 0));
    next = (next + 1) % packets.size();
  }
  opus_decoder_destroy(decoder);
}

void BM_AudioPacketDecoderDecode(benchmark::State& state) {
  const auto packets = packetSet();
  AudioPacketDecoder decoder;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.decode(packets[next]));
    next = (next + 1) % packets.size();
  }
}

} // namespace

BENCHMARK(BM_OpusEncodeFloat);
BENCHMARK(BM_OpusEncoderEncode);
BENCHMARK(BM_OpusEncoderEncode44k);
BENCHMARK(BM_OpusDecodeFloat);
BENCHMARK(BM_AudioPacketDecoderDecode);
