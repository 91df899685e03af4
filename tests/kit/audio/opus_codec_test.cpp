// The Opus encoder and decoder, the PCM decoding and the packet decoder: packet timing across
// calls, conversion of other rates and layouts, and what peers' values may and may not do.
#include "kit/media/audio_packet_decoder.h"
#include "kit/media/opus_codec.h"
#include "kit/media/pcm_converter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <opus/opus.h>

namespace tamberlyn {
namespace {

// Fills every channel with the same sine of amplitude 0.5. `startFrame` continues the phase of an
// earlier call, so a tone cut into several buffers has no jumps at the seams.
AudioBuffer tone(double rate, std::uint32_t channels, std::size_t frames, double hz = 440,
                 std::size_t startFrame = 0) {
  auto buffer = AudioBuffer::make(rate, channels, frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      buffer->channel(c)[i] = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(startFrame + i) / rate));
  return *buffer;
}

// A packet holds 960 frames, so each call of 1024 leaves 64 over. After 15 calls these add up to
// 15 × 64 = 960, one more whole packet. The 45 calls bring 46,080 frames, which make exactly 48
// packets.
TEST(OpusEncoderTest, FramesOf1024GiveOnePacketAndTwoOnEveryFifteenthWithoutGaps) {
  auto encoder = OpusEncoder::make(2, 64'000);
  ASSERT_TRUE(encoder);
  std::int64_t expectedMicros = 0;
  for (int call = 1; call <= 45; ++call) {
    const auto packets = encoder->encode(tone(48'000, 2, 1024, 440, (call - 1) * 1024));
    ASSERT_EQ(packets.size(), call % 15 == 0 ? 2u : 1u) << "call " << call;
    for (const auto& packet : packets) {
      EXPECT_EQ(packet.presentationMicros, expectedMicros);
      EXPECT_EQ(packet.encoding, AudioEncoding::opus);
      EXPECT_EQ(packet.sampleRate, 48'000u);
      EXPECT_EQ(packet.channels, 2);
      EXPECT_FALSE(packet.samples.empty());
      EXPECT_LE(packet.samples.size(), opus::maxPacketBytes);
      // 960 frames at 48 kHz last 20 ms. The sum runs across all calls, so a timestamp that
      // restarted or skipped with a new call would show.
      expectedMicros += 20'000;
    }
  }
  // Input already in the encoder's format needs no resampler.
  EXPECT_EQ(encoder->resamplersMade(), 0u);
}

struct ConvertedInput {
  const char* name;
  double rate;
  std::uint32_t channels;
  std::size_t frames;
  std::size_t packets; // after one call
};

TEST(OpusEncoderTest, OtherRatesAndLayoutsGoThroughOneResamplerPerFormat) {
  const ConvertedInput cases[] = {
      {"mono", 48'000, 1, 1920, 2},
      {"six channels", 48'000, 6, 960, 1},
      // 4410 frames at 44.1 kHz are 4800 at 48 kHz, less the filter's delay: fewer than 5
      // packets, more than 3.
      {"44.1 kHz", 44'100, 2, 4410, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = OpusEncoder::make(2, 64'000);
    auto packets = encoder->encode(tone(c.rate, c.channels, c.frames));
    EXPECT_EQ(packets.size(), c.packets);
    // The same format again must reuse the resampler, so the count stays at 1.
    packets = encoder->encode(tone(c.rate, c.channels, c.frames));
    EXPECT_EQ(encoder->resamplersMade(), 1u);
    // A change of format makes a new one.
    encoder->encode(tone(32'000, 1, 640));
    EXPECT_EQ(encoder->resamplersMade(), 2u);
  }
  // 1024 × 48,000 / 44,100 is 1114.6, cut to 1114, plus a margin of 64 frames.
  EXPECT_EQ(resampledCapacity(1024, 44'100, 48'000), 1114u + 64u);
  EXPECT_FALSE(OpusEncoder::make(3, 64'000));
  EXPECT_FALSE(OpusEncoder::make(0, 64'000));
}

TEST(OpusCodecTest, ARoundTripKeepsTheTone) {
  auto encoder = OpusEncoder::make(1, 64'000);
  AudioPacketDecoder decoder;
  std::vector<float> decoded;
  for (int i = 0; i < 25; ++i)
    for (const auto& packet : encoder->encode(tone(48'000, 1, 960, 1000, i * 960))) {
      auto buffer = decoder.decode(packet);
      ASSERT_TRUE(buffer);
      ASSERT_EQ(buffer->frameLength(), 960u);
      EXPECT_EQ(buffer->sampleRate(), 48'000);
      decoded.insert(decoded.end(), buffer->channel(0), buffer->channel(0) + 960);
    }
  ASSERT_EQ(decoded.size(), 25u * 960u);
  // Past the codec's start-up, the level is that of a 0.5 sine (RMS 0.354).
  double sum = 0;
  // The first 4800 samples, five packets or 100 ms, are left out of the sum.
  for (std::size_t i = 4800; i < decoded.size(); ++i)
    sum += decoded[i] * decoded[i];
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(decoded.size() - 4800)), 0.354, 0.03);
}

TEST(OpusDecoderTest, RefusesWhatItCannotDecodeIntoItsFixedCapacity) {
  auto decoder = OpusDecoder::make(2);
  ASSERT_TRUE(decoder);
  // To libopus an empty packet is a request to conceal a lost one. Here it must yield nothing
  // instead of invented sound.
  EXPECT_FALSE(decoder->decode({}));
  // A valid 60 ms packet, which libopus itself decodes with room for it, is refused: nothing a
  // sender puts in a packet makes the output outgrow its 1,920 frames.
  int error = 0;
  auto* encoder = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_TRUE(encoder);
  // 2880 frames at 48 kHz are 60 ms, more than the 1,920 frames, or 40 ms, that the decoder has
  // room for.
  std::vector<float> silence(2880 * 2, 0.0f);
  Bytes sixtyMillis(1500);
  const int length = opus_encode_float(encoder, silence.data(), 2880, sixtyMillis.data(), 1500);
  opus_encoder_destroy(encoder);
  ASSERT_GT(length, 0);
  sixtyMillis.resize(static_cast<std::size_t>(length));
  EXPECT_FALSE(decoder->decode(sixtyMillis));
  // Decoding the same bytes with enough room proves that the packet is sound, so the refusal above
  // is due to its length alone.
  auto* reference = opus_decoder_create(48'000, 2, &error);
  std::vector<float> room(2880 * 2);
  EXPECT_EQ(opus_decode_float(reference, sixtyMillis.data(), length, room.data(), 2880, 0), 2880);
  opus_decoder_destroy(reference);
  // Damaged bytes decode to nothing.
  EXPECT_FALSE(decoder->decode(Bytes{0x83, 0x00}));
  EXPECT_FALSE(OpusDecoder::make(0));
  EXPECT_FALSE(OpusDecoder::make(3));
}

// Takes the values as given, without checks, so that tests can build packets no honest sender
// would make.
AudioPacket pcm(std::uint8_t channels, Bytes samples, std::uint32_t rate = 48'000) {
  AudioPacket packet;
  packet.encoding = AudioEncoding::pcm16;
  packet.sampleRate = rate;
  packet.channels = channels;
  packet.samples = std::move(samples);
  return packet;
}

TEST(PCMDecodingTest, FramesFollowTheByteCountAndPeersValuesAreChecked) {
  struct Case {
    const char* name;
    AudioPacket packet;
    // No value means the packet must be refused.
    std::optional<std::size_t> frames;
  };
  // A stereo frame takes 4 bytes, so 7 bytes hold one frame and the 3 left over are dropped, while
  // 3 bytes hold none. The 510 bytes are one whole frame for 255 channels, so only the channel
  // count can be the reason there. In mono, 9 bytes give 4 frames.
  const Case cases[] = {
      {"7 bytes stereo", pcm(2, Bytes(7, 0)), 1},
      {"3 bytes stereo", pcm(2, Bytes(3, 0)), std::nullopt},
      {"no channels", pcm(0, Bytes(8, 0)), std::nullopt},
      {"rate 0", pcm(1, Bytes(8, 0), 0), std::nullopt},
      {"255 channels", pcm(255, Bytes(510, 0)), std::nullopt},
      {"mono 44.1 kHz", pcm(1, Bytes(9, 0), 44'100), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto buffer = PCMDecoding::buffer(c.packet);
    ASSERT_EQ(buffer.has_value(), c.frames.has_value());
    if (buffer) {
      EXPECT_EQ(buffer->frameLength(), *c.frames);
      EXPECT_EQ(buffer->sampleRate(), c.packet.sampleRate);
    }
  }
}

TEST(PCMDecodingTest, ScalesByOneOver32768) {
  // Frames (L, R): (-32768, 32767), (1, -1), little-endian.
  const auto buffer = PCMDecoding::buffer(pcm(2, {0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0xff, 0xff}));
  ASSERT_TRUE(buffer);
  // Dividing by 32768 lets the lowest sample reach exactly -1, while the highest stays just below
  // 1.
  EXPECT_EQ(buffer->channel(0)[0], -1.0f);
  EXPECT_EQ(buffer->channel(1)[0], 32767.0f / 32768.0f);
  EXPECT_EQ(buffer->channel(0)[1], 1.0f / 32768.0f);
  EXPECT_EQ(buffer->channel(1)[1], -1.0f / 32768.0f);
}

TEST(AudioPacketDecoderTest, AChannelChangeRebuildsTheOpusDecoderOnce) {
  std::vector<std::uint32_t> made;
  // The factory notes every decoder asked for, including those that cannot be made, so `made`
  // shows both rebuilds and failed attempts.
  AudioPacketDecoder decoder([&](std::uint32_t channels) {
    made.push_back(channels);
    return OpusDecoder::make(channels);
  });
  auto mono = OpusEncoder::make(1, 32'000);
  auto stereo = OpusEncoder::make(2, 64'000);
  // Three packets' worth of frames in one call. The stereo packets are used again by index below,
  // up to [2].
  const auto monoPackets = mono->encode(tone(48'000, 1, 960 * 3));
  const auto stereoPackets = stereo->encode(tone(48'000, 2, 960 * 3));
  for (const auto& packet : monoPackets)
    EXPECT_TRUE(decoder.decode(packet));
  for (const auto& packet : stereoPackets)
    EXPECT_EQ(decoder.decode(packet)->channelCount(), 2u);
  EXPECT_EQ(made, (std::vector<std::uint32_t>{1, 2}));

  // A channel count Opus has no decoder for yields nothing and tries again with the next packet.
  auto odd = stereoPackets[0];
  odd.channels = 3;
  EXPECT_FALSE(decoder.decode(odd));
  EXPECT_TRUE(decoder.decode(stereoPackets[1]));
  // The failed attempt with 3 channels also gave up the stereo decoder, so the next stereo packet
  // needs a new one. That is the second 2 in the list.
  EXPECT_EQ(made, (std::vector<std::uint32_t>{1, 2, 3, 2}));
  // The packet's rate is not consulted for Opus.
  auto otherRate = stereoPackets[2];
  // A rate of 0 gets a PCM packet refused, but Opus is decoded at 48 kHz whatever the packet says.
  otherRate.sampleRate = 0;
  EXPECT_EQ(decoder.decode(otherRate)->sampleRate(), 48'000);
}

TEST(PCMConverterTest, DownmixesToSixteenBitsWithinTheCapacity) {
  auto converter = PCMConverter::make(48'000, 1);
  ASSERT_TRUE(converter);
  const auto bytes = converter->convert(tone(48'000, 2, 1024));
  ASSERT_TRUE(bytes);
  // 1024 frames plus the resampler's margin of 64 make 1088, and at two bytes per mono sample that
  // is 2176 bytes.
  EXPECT_LE(bytes->size(), 2176u);
  EXPECT_EQ(bytes->size() % 2, 0u);
  EXPECT_FALSE(converter->convert(*AudioBuffer::make(48'000, 2, 0)));

  // Full-scale samples keep their sign and size through the packet and back.
  auto full = *AudioBuffer::make(48'000, 1, 4);
  const float values[] = {-1.0f, 0.5f, 0.0f, -0.25f};
  std::copy(std::begin(values), std::end(values), full.channel(0));
  const auto packet = converter->packet(full, 40'000);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->encoding, AudioEncoding::pcm16);
  EXPECT_EQ(packet->sampleRate, 48'000u);
  EXPECT_EQ(packet->channels, 1);
  EXPECT_EQ(packet->presentationMicros, 40'000);
  const auto back = PCMDecoding::buffer(*packet);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->frameLength(), 4u);
  // Rounding to 16 bits may shift a sample by one step at most, and a step is 1/32768.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(back->channel(0)[i], values[i], 1.0 / 32768);

  // A rate must be above zero and there must be at least one channel, otherwise no converter is
  // made.
  EXPECT_FALSE(PCMConverter::make(0, 1));
  EXPECT_FALSE(PCMConverter::make(48'000, 0));
  EXPECT_FALSE(PCMConverter::make(-1, 2));
}

} // namespace
} // namespace tamberlyn
