/*
 * Checks what VideoEncoder gives for each frame, and the functions that split and repack its NAL
 * units. Most encoder tests drive a Recorder, which feeds numbered pattern frames and keeps each
 * packet; the packets are then taken apart into unit types to see where keyframes and parameter
 * sets fall. Frames are encoded one at a time and each packet is expected before the next frame
 * goes in. The last tests need no encoder: they check rate arithmetic and the two byte layouts,
 * start codes and length prefixes, against literal values.
 */
#include "kit/media/video_encoder.h"
#include "kit/media/video_nal_units.h"
#include "tests/kit/video/support/video_pattern.h"

#include <gtest/gtest.h>
#include <numeric>
#include <set>

namespace tamberlyn {
namespace {

using test::movingPattern;
using test::noisePicture;

constexpr int W = 320;
constexpr int H = 240;

// An encoder that keeps every packet it gives.
struct Recorder {
  std::vector<VideoPacket> packets;
  // Declared after packets so that it is destroyed first, while the vector its callback writes to
  // still exists.
  std::unique_ptr<VideoEncoder> encoder;

  Recorder(VideoCodec codec, std::int64_t bitRate = 1'000'000, int fps = 30, int interval = 60,
           int width = W, int height = H) {
    // The callback holds this, so a Recorder must stay at the address where it was built; moving
    // one would leave the callback pointing at the old object.
    encoder = std::make_unique<VideoEncoder>(
        codec, width, height, bitRate, fps, interval,
        [this](const VideoPacket& packet) { packets.push_back(packet); }, 1);
  }
  // Encodes the pattern's frame `index`; each encode must give its own packet.
  const VideoPacket& encode(int index, PixelFormat format = PixelFormat::i420) {
    // The reference returned below points into packets and may dangle after the next encode, so
    // callers that keep a packet across encodes copy it.
    const std::size_t before = packets.size();
    encoder->encode(movingPattern(format, W, H, index).view(), MediaTime::micros(index * 1000));
    EXPECT_EQ(packets.size(), before + 1) << "frame " << index;
    return packets.back();
  }
};

std::vector<int> unitTypes(VideoCodec codec, const VideoPacket& packet) {
  std::vector<int> types;
  const auto units = splitLengthPrefixed(packet.data);
  EXPECT_TRUE(units.has_value());
  // If the data does not split, the failure is already recorded and the list comes back empty.
  for (const ByteView unit : units.value_or(std::vector<ByteView>{}))
    types.push_back(nalUnitType(codec, unit));
  return types;
}

// Each parameter set is one bare unit with no length prefix, so its type can be read without
// splitting.
std::vector<int> setTypes(VideoCodec codec, const VideoPacket& packet) {
  std::vector<int> types;
  for (const Bytes& set : packet.parameterSets)
    types.push_back(nalUnitType(codec, set));
  return types;
}

bool hasIdrSlice(VideoCodec codec, const VideoPacket& packet) {
  for (const int type : unitTypes(codec, packet)) {
    // H.264 IDR; HEVC IDR_W_RADL or IDR_N_LP (a CRA, type 21, is a keyframe but no IDR).
    if ((codec == VideoCodec::h264 && type == 5) ||
        (codec == VideoCodec::hevc && (type == 19 || type == 20)))
      return true;
  }
  return false;
}

class VideoEncoderCodec : public ::testing::TestWithParam<VideoCodec> {};

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderCodec,
                         ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const ::testing::TestParamInfo<VideoCodec>& codec) {
                           return codec.param == VideoCodec::h264 ? "H264" : "HEVC";
                         });

TEST_P(VideoEncoderCodec, FirstFrameIsAnIdrWithItsSetsAndDeltasCarryNone) {
  const VideoCodec codec = GetParam();
  Recorder r(codec);
  const VideoPacket first = r.encode(0);
  EXPECT_TRUE(first.isKeyframe);
  EXPECT_TRUE(hasIdrSlice(codec, first));
  EXPECT_EQ(first.codec, codec);
  // H.264 has SPS (7) and PPS (8); HEVC has VPS (32), SPS (33) and PPS (34). Comparing the vectors
  // checks the order as well as the presence.
  const std::vector<int> expectedSets =
      codec == VideoCodec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
  EXPECT_EQ(setTypes(codec, first), expectedSets);
  for (const int type : unitTypes(codec, first)) {
    EXPECT_EQ(std::count(expectedSets.begin(), expectedSets.end(), type), 0)
        << "parameter set left in the data";
  }
  for (int i = 1; i < 6; ++i) {
    const VideoPacket delta = r.encode(i);
    EXPECT_FALSE(delta.isKeyframe) << i;
    EXPECT_TRUE(delta.parameterSets.empty()) << i;
    EXPECT_FALSE(hasIdrSlice(codec, delta)) << i;
  }
}

TEST_P(VideoEncoderCodec, ProfileAndColourAreThoseOfTheStream) {
  const VideoCodec codec = GetParam();
  Recorder r(codec);
  const VideoPacket first = r.encode(0);
  ASSERT_GE(first.parameterSets.size(), 2u);
  if (codec == VideoCodec::h264) {
    const Bytes& sps = first.parameterSets[0];
    // Byte 0 is the one-byte NAL header, and profile_idc follows it.
    EXPECT_EQ(sps[1], 100) << "H.264 High is profile 100";
  } else {
    // Index 1, because the VPS comes first in HEVC.
    const Bytes& sps = first.parameterSets[1];
    // After the two-byte NAL header and one byte of ids, byte 3 packs profile space, tier and, in
    // its low five bits, the profile.
    EXPECT_EQ(sps[3] & 0x1f, 1) << "HEVC Main is profile 1";
  }
}

TEST_P(VideoEncoderCodec, TwoRequestsGiveOneIdrOnTheNextFrame) {
  const VideoCodec codec = GetParam();
  Recorder r(codec);
  for (int i = 0; i < 4; ++i)
    r.encode(i);
  r.encoder->requestKeyframe();
  // The second request comes before any frame has served the first, so both must be met by frame 4
  // and nothing may be left over for frame 5.
  r.encoder->requestKeyframe();
  const VideoPacket forced = r.encode(4);
  EXPECT_TRUE(forced.isKeyframe);
  EXPECT_TRUE(hasIdrSlice(codec, forced));
  EXPECT_FALSE(forced.parameterSets.empty()) << "headers repeat on every keyframe";
  const VideoPacket after = r.encode(5);
  EXPECT_FALSE(after.isKeyframe);
  EXPECT_TRUE(after.parameterSets.empty());
}

TEST_P(VideoEncoderCodec, KeyframesComeEveryIntervalOnTheirOwn) {
  const VideoCodec codec = GetParam();
  Recorder r(codec, 1'000'000, 10, 1); // at most 10 frames apart
  std::vector<int> keyframes;
  for (int i = 0; i < 25; ++i) {
    if (r.encode(i).isKeyframe)
      keyframes.push_back(i);
  }
  ASSERT_FALSE(keyframes.empty());
  EXPECT_EQ(keyframes.front(), 0);
  // Checks an upper bound and not exact places, so an encoder may put a keyframe earlier.
  for (std::size_t k = 1; k < keyframes.size(); ++k)
    EXPECT_LE(keyframes[k] - keyframes[k - 1], 10);
  // With gaps of at most 10, frames 0 to 24 need at least three keyframes, such as 0, 10 and 20.
  EXPECT_GE(keyframes.size(), 3u);
}

TEST_P(VideoEncoderCodec, LowerBitRateGivesSmallerFrames) {
  const VideoCodec codec = GetParam();
  std::vector<VideoPacket> packets;
  VideoEncoder encoder(
      codec, W, H, 4'000'000, 30, 60, [&](const VideoPacket& p) { packets.push_back(p); }, 1);
  // Encodes count frames and returns the mean data size of a packet, leaving out the run's first
  // five. Those hold the opening keyframe or the rate control's adjustment to a new rate. The
  // count must exceed five, or the division has nothing to divide by.
  auto run = [&](int from, int count) {
    const std::size_t before = packets.size();
    for (int i = from; i < from + count; ++i)
      encoder.encode(noisePicture(PixelFormat::i420, W, H, static_cast<std::uint32_t>(i)).view(),
                     MediaTime::micros(i));
    std::size_t bytes = 0;
    for (std::size_t k = before + 5; k < packets.size(); ++k) // past the first frames
      bytes += packets[k].data.size();
    return static_cast<double>(bytes) / static_cast<double>(packets.size() - before - 5);
  };
  const double high = run(0, 30);
  encoder.setBitRate(400'000);
  const double low = run(30, 40);
  // The rate falls to a tenth, but only a halving is required, which leaves room for the rate
  // control to miss its target.
  EXPECT_LT(low, high * 0.5) << "high " << high << " low " << low;
}

// Keyframes a run of rate changes brings, each change followed by two frames: none from H.264,
// which retunes live; from HEVC, which needs a fresh stream, only for a fall or a rise to at least
// 1.5 × the rate its stream runs at (small rises are held back and add up).
TEST(VideoEncoderRateChanges, KeyframesOnlyFromChangesWorthOne) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> rates; // from 1,000,000
    int h264;
    int hevc;
  };
  // Worked for HEVC: from 1,000,000 the bar is 1,500,000, so 1,200,000 and 1,400,000 are held back
  // and 1,600,000 restarts the stream. The bar is then 2,400,000, so 1,700,000 is held back too:
  // one keyframe. In the last case both falls restart, and 700,000 stays under 600,000 × 1.5 =
  // 900,000: two keyframes.
  const Case cases[] = {
      {"the same rate", {1'000'000, 1'000'000}, 0, 0},
      {"small rises", {1'100'000, 1'210'000, 1'330'000, 1'460'000}, 0, 0},
      {"small rises adding up past 1.5 ×", {1'200'000, 1'400'000, 1'600'000, 1'700'000}, 0, 1},
      {"a doubling", {2'000'000}, 0, 1},
      {"a fall", {800'000}, 0, 1},
      {"falls and a small rise", {800'000, 600'000, 700'000}, 0, 2},
  };
  for (const auto& c : cases) {
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
      Recorder r(codec);
      int frame = 0;
      r.encode(frame++); // the stream's first keyframe
      r.encode(frame++);
      for (const std::int64_t rate : c.rates) {
        r.encoder->setBitRate(rate);
        r.encode(frame++);
        // A second frame at the same rate shows that one change does not bring two keyframes.
        r.encode(frame++);
      }
      int keyframes = 0;
      // Starts at 1 to leave out the opening keyframe. The keyframe interval, 60 seconds at 30
      // frames a second, is far longer than any case here, so it adds none.
      for (std::size_t i = 1; i < r.packets.size(); ++i)
        keyframes += r.packets[i].isKeyframe ? 1 : 0;
      EXPECT_EQ(keyframes, codec == VideoCodec::h264 ? c.h264 : c.hevc)
          << c.name << (codec == VideoCodec::h264 ? " (H.264)" : " (HEVC)");
    }
  }
}

TEST_P(VideoEncoderCodec, TimesBecomeMicrosecondsAndInvalidBecomesZero) {
  const VideoCodec codec = GetParam();
  Recorder r(codec);
  // Calls the encoder directly, because the Recorder's own encode sets the times itself.
  r.encoder->encode(movingPattern(PixelFormat::i420, W, H, 0).view(), MediaTime::invalid());
  r.encoder->encode(movingPattern(PixelFormat::i420, W, H, 1).view(), MediaTime{3, 2});
  // -1001 / 30000 s is -33,366.67 µs. It also lies before the previous frame's time, and a packet
  // must still come out.
  r.encoder->encode(movingPattern(PixelFormat::i420, W, H, 2).view(), MediaTime{-1001, 30000});
  ASSERT_EQ(r.packets.size(), 3u);
  EXPECT_EQ(r.packets[0].presentationMicros, 0);
  EXPECT_EQ(r.packets[1].presentationMicros, 1'500'000);
  EXPECT_EQ(r.packets[2].presentationMicros, -33'366); // truncated toward zero
}

TEST_P(VideoEncoderCodec, EveryPacketParsesAsLengthPrefixedUnits) {
  const VideoCodec codec = GetParam();
  Recorder r(codec);
  for (int i = 0; i < 12; ++i) {
    // Alternates the two layouts within one stream: the encoder must take either for any frame,
    // not settle on that of the first.
    const VideoPacket& p = r.encode(i, i % 2 ? PixelFormat::nv12 : PixelFormat::i420);
    const auto units = splitLengthPrefixed(p.data);
    ASSERT_TRUE(units.has_value()) << i;
    ASSERT_FALSE(units->empty()) << i;
    std::size_t total = 0;
    for (const ByteView unit : *units)
      total += unit.size() + 4;
    // Every byte belongs to a unit or its four-byte length, so nothing is left over between or
    // after them.
    EXPECT_EQ(total, p.data.size());
    EXPECT_EQ(VideoPacket::parse(p.serialized()), p) << "travels unchanged";
  }
}

TEST_P(VideoEncoderCodec, FramesOfAnotherSizeAreDroppedAndFinishKeepsGoing) {
  const VideoCodec codec = GetParam();
  Recorder r(codec);
  // Half the width and height; it must give no packet, and must not spoil the encoder for the
  // frame of the right size that follows.
  r.encoder->encode(movingPattern(PixelFormat::i420, 160, 120, 0).view(), MediaTime::micros(0));
  EXPECT_TRUE(r.packets.empty());
  r.encode(0);
  r.encoder->finish();
  // Encoding after finish must still give a packet, which the Recorder checks.
  r.encode(1);
  EXPECT_EQ(r.encoder->codec(), codec);
  EXPECT_EQ(r.encoder->width(), W);
  EXPECT_EQ(r.encoder->height(), H);
}

// The library's tables shared by its encoders are let go once the last encoder closes: one that
// closes while another still runs must leave them to it, and one opened after they went makes
// them again.
TEST_P(VideoEncoderCodec, EncodersOpenedAfterOthersClosedStillWork) {
  const VideoCodec codec = GetParam();
  // Held by pointer so that each can be closed at a chosen moment.
  auto first = std::make_unique<Recorder>(codec, 400'000);
  auto second = std::make_unique<Recorder>(codec, 2'000'000);
  for (int i = 0; i < 3; ++i) {
    first->encode(i);
    second->encode(i);
  }
  first.reset();
  for (int i = 3; i < 8; ++i)
    EXPECT_FALSE(second->encode(i).isKeyframe) << i;
  second.reset();
  Recorder third(codec, 1'000'000);
  const VideoPacket opening = third.encode(0);
  EXPECT_TRUE(opening.isKeyframe);
  EXPECT_TRUE(hasIdrSlice(codec, opening));
  EXPECT_FALSE(opening.parameterSets.empty());
  for (int i = 1; i < 6; ++i) {
    const auto units = splitLengthPrefixed(third.encode(i).data);
    EXPECT_TRUE(units.has_value() && !units->empty()) << i;
  }
}

TEST(VideoEncoder, RefusedSettingsThrowEncoderCreation) {
  for (const auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
    try {
      VideoEncoder encoder(codec, 0, 240, 1'000'000, 30, 60, [](const VideoPacket&) {});
      // Reached only if the constructor did not throw.
      ADD_FAILURE() << "made an encoder without width";
    } catch (const VideoCodecError& error) {
      EXPECT_EQ(error.kind(), VideoCodecError::encoderCreation);
    }
  }
}

TEST(VideoEncoder, RateArithmetic) {
  struct Case {
    std::int64_t width, height, recommended;
  };
  // The results fit six bits a pixel, held between 8,000,000 and 80,000,000: 1280x720 gives
  // 5,529,600 and is raised, 3840x2160 gives 49,766,400 and stands, 5120x2880 gives 88,473,600 and
  // is cut.
  for (const Case c : {Case{1280, 720, 8'000'000}, Case{3840, 2160, 49'766'400},
                       Case{5120, 2880, 80'000'000}, Case{0, 0, 8'000'000}})
    EXPECT_EQ(VideoEncoder::recommendedBitRate(c.width, c.height), c.recommended)
        << c.width << "x" << c.height;
  // 8,000,000 bits are 1,000,000 bytes; the pair is 1.5 and 0.2 times that. The rate buffer below
  // uses the same factors on 8,000.
  EXPECT_EQ(VideoEncoder::dataRateLimits(8'000'000),
            (VideoEncoder::DataRateLimits{1'500'000, 200'000}));
  EXPECT_EQ(VideoEncoder::rateBuffer(8'000'000), (VideoEncoder::RateBuffer{12'000, 1'600}));
  EXPECT_EQ(VideoEncoder::keyframeIntervalFrames(30, 60), 1800);
}

TEST(AnnexB, SplitsOnBothStartCodesAndDropsTrailingZeros) {
  // Three units: the first after a four-byte start code, the second after a three-byte one. The
  // third has two extra zeros before its start code and two at the very end, none of which may be
  // counted as part of a unit.
  const Bytes stream{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 4, 5, 0, 0};
  const auto units = splitAnnexB(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 4, 5}));
  EXPECT_TRUE(splitAnnexB(Bytes{1, 2, 3}).empty());
  // Two start codes with nothing after either give no units, not empty ones.
  EXPECT_TRUE(splitAnnexB(Bytes{0, 0, 1, 0, 0, 1}).empty());

  const auto packet = videoPacketFromAnnexB(VideoCodec::h264, stream, MediaTime::micros(7));
  ASSERT_TRUE(packet.has_value());
  EXPECT_TRUE(packet->isKeyframe);
  EXPECT_EQ(packet->parameterSets, (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}}));
  // Only the slice stays in the data, its start code replaced by the length 3 in four big-endian
  // bytes.
  EXPECT_EQ(packet->data, (Bytes{0, 0, 0, 3, 0x65, 4, 5}));
  EXPECT_EQ(packet->presentationMicros, 7);
  // Sets beside a delta picture are not carried; sets alone make no packet.
  const Bytes delta{0, 0, 1, 0x67, 9, 0, 0, 1, 0x41, 8};
  EXPECT_TRUE(videoPacketFromAnnexB(VideoCodec::h264, delta, {})->parameterSets.empty());
  EXPECT_FALSE(videoPacketFromAnnexB(VideoCodec::h264, Bytes{0, 0, 1, 0x67, 9}, {}));
}

TEST(LengthPrefixed, RefusesZeroAndOverlongLengths) {
  struct Case {
    const char* name;
    Bytes data;
    // The number of units expected, or nullopt where the whole buffer must be refused; empty input
    // is valid and has zero units.
    std::optional<std::size_t> units;
  };
  // One bad length refuses everything, even when a good unit stands before it, as in the last
  // case. The huge length guards against overflow: 0xffffffff plus the four prefix bytes would
  // wrap to 3 in 32 bits and seem to fit.
  const std::vector<Case> cases{
      {"empty", {}, 0},
      {"one unit", {0, 0, 0, 2, 9, 9}, 1},
      {"two units", {0, 0, 0, 1, 9, 0, 0, 0, 1, 8}, 2},
      {"zero length", {0, 0, 0, 0, 0, 0, 0, 1, 9}, std::nullopt},
      {"past the end", {0, 0, 0, 3, 9, 9}, std::nullopt},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 9}, std::nullopt},
      {"short length field", {0, 0, 0, 1, 9, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto units = splitLengthPrefixed(c.data);
    ASSERT_EQ(units.has_value(), c.units.has_value()) << c.name;
    if (units) {
      EXPECT_EQ(units->size(), *c.units) << c.name;
    }
  }
}

} // namespace
} // namespace tamberlyn
