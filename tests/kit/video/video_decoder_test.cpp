/*
 * Checks the path from encoded packet to decoded picture: VideoEncoder makes packets,
 * VideoSampleBuilder turns each into a sample, and VideoDecoder hands pictures to a callback. The
 * builder carries state between packets, because a delta needs the format that an earlier
 * keyframe's parameter sets gave, so packets must go in order through one builder. Pictures are
 * judged against a freshly drawn pattern. Other tests feed damaged packets, samples and tight
 * limits, and expect refusal.
 */
#include "kit/media/video_decoder.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_sample_builder.h"
#include "tests/kit/video/support/video_pattern.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using test::movingPattern;

// Encodes frames 0 to count - 1 with times 33,333 µs apart, starting at 1000, so a packet's index
// gives both its picture and its time.
std::vector<VideoPacket> encodePattern(VideoCodec codec, int width, int height, int count,
                                       PixelFormat format = PixelFormat::i420) {
  // Declared before the encoder, whose callback refers to it, so it is still there while the
  // encoder is being destroyed.
  std::vector<VideoPacket> packets;
  VideoEncoder encoder(
      codec, width, height, 1'500'000, 30, 60, [&](const VideoPacket& p) { packets.push_back(p); },
      1);
  for (int i = 0; i < count; ++i)
    encoder.encode(movingPattern(format, width, height, i).view(),
                   MediaTime::micros(1000 + i * 33'333));
  return packets;
}

struct Decoded {
  std::vector<Picture> pictures;
  std::vector<MediaTime> times;
};

class RoundTrip : public ::testing::TestWithParam<VideoCodec> {};

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const ::testing::TestParamInfo<VideoCodec>& codec) {
                           return codec.param == VideoCodec::h264 ? "H264" : "HEVC";
                         });

TEST_P(RoundTrip, APatternComesBackWithinTolerance) {
  constexpr int W = 320, H = 240, N = 8;
  // Each format gets its own encoder, builder and decoder, which is why the session count at the
  // end is 1 and not a running total.
  for (const PixelFormat format : {PixelFormat::i420, PixelFormat::nv12}) {
    const auto packets = encodePattern(GetParam(), W, H, N, format);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(N));
    Decoded out;
    VideoSampleBuilder builder;
    VideoDecoder decoder([&](const Picture& p, MediaTime t) {
      out.pictures.push_back(p);
      out.times.push_back(t);
    });
    for (const VideoPacket& packet : packets) {
      // Goes through the serialized form, so a field lost or altered by serializing shows up as a
      // failure in building or decoding.
      const auto sample = builder.sampleBuffer(VideoPacket::parse(packet.serialized()));
      ASSERT_TRUE(sample.has_value());
      EXPECT_EQ(sample->notSync, !packet.isKeyframe);
      EXPECT_EQ(decoder.decode(*sample), VideoDecoder::Outcome::decoded);
    }
    ASSERT_EQ(out.pictures.size(), static_cast<std::size_t>(N)) << "every sample, at once";
    for (int i = 0; i < N; ++i) {
      const Picture& got = out.pictures[static_cast<std::size_t>(i)];
      ASSERT_EQ(got.format(), PixelFormat::nv12);
      ASSERT_EQ(got.width(), W);
      ASSERT_EQ(got.height(), H);
      // The decoder gives nv12 whatever was encoded, so the reference is drawn in nv12 even for
      // the i420 round.
      const Picture sent = movingPattern(PixelFormat::nv12, W, H, i);
      EXPECT_LT(test::lumaDifference(got, sent), 4.0) << i;
      EXPECT_LT(test::chromaDifference(got, sent), 4.0) << i;
      EXPECT_EQ(out.times[static_cast<std::size_t>(i)], MediaTime::micros(1000 + i * 33'333));
    }
    EXPECT_EQ(decoder.sessionsMade(), 1);
  }
}

TEST_P(RoundTrip, ANewResolutionRemakesTheDecoder) {
  const VideoCodec codec = GetParam();
  auto packets = encodePattern(codec, 320, 240, 3);
  const auto smaller = encodePattern(codec, 160, 128, 2);
  // Joins two independent streams. The second opens with its own keyframe and sets, and that is
  // what tells the builder and decoder of the new size.
  packets.insert(packets.end(), smaller.begin(), smaller.end());
  std::vector<std::pair<int, int>> sizes;
  VideoSampleBuilder builder;
  VideoDecoder decoder(
      [&](const Picture& p, MediaTime) { sizes.emplace_back(p.width(), p.height()); });
  for (const VideoPacket& packet : packets)
    EXPECT_EQ(decoder.decode(*builder.sampleBuffer(packet)), VideoDecoder::Outcome::decoded);
  // One session for each size: frames of the same size must share theirs.
  EXPECT_EQ(decoder.sessionsMade(), 2);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{
                       {320, 240}, {320, 240}, {320, 240}, {160, 128}, {160, 128}}));
}

// HEVC takes a lower rate by ending its stream and starting another. The old stream's end is
// closed with a picture of the encoder's own, which must never reach the device; the new stream
// must decode from its keyframe alone, as a device that joined then would.
TEST(RoundTripHevc, AStreamRestartedForANewRateGivesOnlyTheFramesSentAndDecodesAlone) {
  constexpr int W = 320, H = 240;
  std::vector<VideoPacket> packets;
  VideoEncoder encoder(
      VideoCodec::hevc, W, H, 1'500'000, 30, 60,
      [&](const VideoPacket& p) { packets.push_back(p); }, 1);
  // Sends frames from up to but not including to, so numbering runs on across the rate changes and
  // packet k holds frame k.
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      encoder.encode(movingPattern(PixelFormat::i420, W, H, i).view(),
                     MediaTime::micros(1000 + i * 33'333));
  };
  send(0, 5);
  encoder.setBitRate(500'000);
  send(5, 9);
  encoder.setBitRate(250'000);
  send(9, 12);
  // One packet for each frame sent; a closing picture that leaked out would raise the count above
  // 12.
  ASSERT_EQ(packets.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(packets[static_cast<std::size_t>(i)].presentationMicros, 1000 + i * 33'333) << i;
    EXPECT_EQ(packets[static_cast<std::size_t>(i)].isKeyframe, i == 0 || i == 5 || i == 9) << i;
  }
  // Frames 5 and 9 are the first after each rate change. A new builder and decoder for each start
  // hold nothing from earlier packets, so success proves that the keyframe carries all that is
  // needed.
  for (const std::size_t start : {std::size_t{5}, std::size_t{9}}) {
    std::vector<Picture> pictures;
    VideoSampleBuilder builder;
    VideoDecoder decoder([&](const Picture& p, MediaTime) { pictures.push_back(p); });
    // Three frames from 9 reach packet 11, the last there is; a longer run would read past the
    // end.
    for (std::size_t k = start; k < start + 3; ++k)
      EXPECT_EQ(decoder.decode(*builder.sampleBuffer(packets[k])), VideoDecoder::Outcome::decoded)
          << k;
    ASSERT_EQ(pictures.size(), 3u) << "from " << start;
    for (std::size_t k = 0; k < 3; ++k) {
      const Picture sent = movingPattern(PixelFormat::nv12, W, H, static_cast<int>(start + k));
      // The bound is wider than the 4.0 of the plain round trip, as these frames were encoded at
      // 500,000 or 250,000 instead of 1,500,000.
      EXPECT_LT(test::lumaDifference(pictures[k], sent), 6.0) << start + k;
      EXPECT_LT(test::chromaDifference(pictures[k], sent), 6.0) << start + k;
    }
  }
}

TEST_P(RoundTrip, PicturesBeyondTheLimitsAreRefusedBeforeTheyAreMade) {
  const auto packets = encodePattern(GetParam(), 320, 240, 2);
  int pictures = 0;
  VideoSampleBuilder builder;
  // Both sides of the 320x240 picture exceed 200, while its 76,800 pixels are far below the last
  // limit, so only the first limit can refuse it.
  VideoDecoder decoder([&](const Picture&, MediaTime) { ++pictures; },
                       VideoDecoderLimits{200, 4096, 4096 * 2304});
  for (const VideoPacket& packet : packets)
    (void)decoder.decode(*builder.sampleBuffer(packet));
  EXPECT_EQ(pictures, 0);
  // Here both sides fit within 4096, but 76,800 pixels exceed 320 * 200 = 64,000, so the pixel
  // limit alone must refuse.
  VideoDecoder fewPixels([&](const Picture&, MediaTime) { ++pictures; },
                         VideoDecoderLimits{4096, 4096, 320 * 200});
  VideoSampleBuilder again;
  for (const VideoPacket& packet : packets)
    (void)fewPixels.decode(*again.sampleBuffer(packet));
  EXPECT_EQ(pictures, 0);
}

TEST(VideoSampleBuilder, BuildsOnlyWhatADecoderMayTake) {
  const auto h264 = encodePattern(VideoCodec::h264, 160, 128, 3);
  const VideoPacket& key = h264[0];
  const VideoPacket& delta = h264[1];
  // Takes the packet by value and changes the copy, so key and delta stay intact for the other
  // cases.
  auto with = [](VideoPacket p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<VideoPacket> packets; // all but the last set the stage
    // Whether the last packet gives a sample; hasFormat tells whether the builder holds a format
    // afterwards.
    bool builds;
    bool hasFormat;
  };
  // The two flags differ on purpose. Bad picture data or a wrong codec loses that sample but keeps
  // the format, so later deltas can still build. Bad parameter sets leave no format at all, even
  // if a good one came before. The length cases work on the four-byte length at the front of the
  // data: one raises its lowest byte, the other puts a length of zero before it.
  const std::vector<Case> cases{
      {"delta first, no format yet", {delta}, false, false},
      {"keyframe with its sets", {key}, true, true},
      {"delta after a keyframe", {key, delta}, true, true},
      {"empty data with sets updates the format only",
       {with(key, [](VideoPacket& p) { p.data.clear(); })},
       false,
       true},
      {"a length past the end",
       {key,
        with(delta, [](VideoPacket& p) { p.data[3] = static_cast<std::uint8_t>(p.data[3] + 1); })},
       false,
       true},
      {"a zero length",
       {key, with(delta, [](VideoPacket& p) { p.data.insert(p.data.begin(), 4, 0); })},
       false,
       true},
      {"another codec than the format's",
       {key, with(delta, [](VideoPacket& p) { p.codec = VideoCodec::hevc; })},
       false,
       true},
      {"sets without a picture set",
       {with(key, [](VideoPacket& p) { p.parameterSets.pop_back(); })},
       false,
       false},
      {"a slice among the sets",
       {with(key,
             [](VideoPacket& p) {
               // 0x65 & 0x1f is 5, an H.264 IDR slice, which has no place among parameter sets.
               p.parameterSets.push_back({0x65, 1});
             })},
       false,
       false},
      {"an empty set",
       {with(key, [](VideoPacket& p) { p.parameterSets.push_back({}); })},
       false,
       false},
      {"too many sets",
       {with(key,
             [](VideoPacket& p) {
               // Stops at one more than the maximum, the smallest count that must be refused.
               while (p.parameterSets.size() <= VideoFormatDescription::maxParameterSets)
                 p.parameterSets.push_back(p.parameterSets.back());
             })},
       false,
       false},
      {"an oversized set",
       {with(key,
             [](VideoPacket& p) {
               // Growing the set keeps its first bytes, so its type still reads correctly and only
               // the size is wrong.
               p.parameterSets[1].resize(VideoFormatDescription::maxParameterSetSize + 1, 1);
             })},
       false,
       false},
      {"bad sets drop an earlier format",
       {key, with(key, [](VideoPacket& p) { p.parameterSets.pop_back(); })},
       false,
       false},
  };
  for (const Case& c : cases) {
    VideoSampleBuilder builder;
    for (std::size_t i = 0; i + 1 < c.packets.size(); ++i)
      ASSERT_TRUE(builder.sampleBuffer(c.packets[i])) << c.name;
    const auto sample = builder.sampleBuffer(c.packets.back());
    EXPECT_EQ(sample.has_value(), c.builds) << c.name;
    EXPECT_EQ(builder.formatDescription() != nullptr, c.hasFormat) << c.name;
    if (sample) {
      EXPECT_EQ(sample->notSync, !c.packets.back().isKeyframe) << c.name;
      EXPECT_TRUE(sample->displayImmediately) << c.name;
      // Holds for a delta too: its format is the one taken from the keyframe before it.
      EXPECT_EQ(sample->format->parameterSets, key.parameterSets) << c.name;
    }
  }
}

TEST(VideoSampleBuilder, ForgettingTheFormatWaitsForTheNextKeyframe) {
  const auto packets = encodePattern(VideoCodec::hevc, 160, 128, 3);
  VideoSampleBuilder builder;
  ASSERT_TRUE(builder.sampleBuffer(packets[0]));
  const auto first = builder.formatDescription();
  ASSERT_TRUE(builder.sampleBuffer(packets[0]));
  // Compares the pointers, not the contents: repeated equal sets must not produce a new
  // description.
  EXPECT_EQ(builder.formatDescription(), first) << "equal sets keep the description";
  builder.forgetFormat();
  // A delta carries no sets, so after forgetting it cannot build; the keyframe that follows brings
  // the format back.
  EXPECT_FALSE(builder.sampleBuffer(packets[1]));
  EXPECT_TRUE(builder.sampleBuffer(packets[0]));
}

TEST(VideoDecoder, SamplesWithoutAFormatOrWithBadUnitsNeverReachTheLibrary) {
  const auto packets = encodePattern(VideoCodec::h264, 160, 128, 1);
  VideoSampleBuilder builder;
  auto sample = *builder.sampleBuffer(packets[0]);
  VideoDecoder decoder;
  CompressedSample noFormat = sample;
  noFormat.format.reset();
  EXPECT_EQ(decoder.decode(noFormat), VideoDecoder::Outcome::dropped);
  EXPECT_FALSE(decoder.hasSession());
  CompressedSample badLength = sample;
  // Sets the top byte of the first big-endian length, which then claims at least 0x7f000000 bytes,
  // about 2.1 billion.
  badLength.data[0] = 0x7f;
  EXPECT_EQ(decoder.decode(badLength), VideoDecoder::Outcome::dropped);
  // The same decoder must still take a good sample after dropping two bad ones.
  EXPECT_EQ(decoder.decode(sample), VideoDecoder::Outcome::decoded);
}

} // namespace
} // namespace tamberlyn
