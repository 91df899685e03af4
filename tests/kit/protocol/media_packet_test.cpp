/*
 * Checks the binary form of video and audio packets by serializing and parsing back, and by
 * feeding hand-built bytes to the parsers. A video packet is codec, key byte, eight-byte time, set
 * count, the parameter sets each behind a four-byte length, then frame data to the end. An audio
 * packet is a four-byte sample rate, channels, encoding, eight-byte time, then samples. In the
 * table tests outcomeOf turns success and both kinds of exception into one comparable value, so
 * each row states exactly how its input must end.
 */
#include "kit/protocol/byte_order.h"
#include "kit/protocol/media_packet.h"

#include <functional>
#include <gtest/gtest.h>
#include <variant>

namespace tamberlyn {
namespace {

// Gives seed, seed + 1 and so on, wrapping after 255. Different seeds make parts that were swapped
// or shifted compare unequal.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i);
  }
  return out;
}

// What a parse gave: success, a MediaPacketError, or the out-of-bounds read error.
using Outcome = std::variant<std::monostate, MediaPacketError, ByteReader::ReadError>;

// Exceptions of other types are not caught and fail the test. The value the parser returns is not
// looked at here.
Outcome outcomeOf(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const MediaPacketError& error) {
    return error;
  } catch (const ByteReader::ReadError& error) {
    return error;
  }
  return std::monostate{};
}

const Outcome parsed = std::monostate{};
const Outcome outOfBounds = ByteReader::ReadError(ByteReader::ReadError::outOfBounds);

// Builds the 11 fixed bytes with time zero. The count is written as given and no sets are added,
// so callers can make headers that promise more than follows.
Bytes videoHeader(std::uint8_t codec, std::uint8_t key, std::uint8_t count) {
  Bytes out{codec, key};
  appendInt64BE(out, 0);
  out.push_back(count);
  return out;
}

TEST(VideoPacket, KeyFrameWithParameterSetsRoundTrips) {
  const VideoPacket packet{
      VideoCodec::hevc, true, 0, {filled(24, 1), filled(42, 2), filled(7, 3)}, filled(1000, 4)};
  const Bytes wire = packet.serialized();
  // 11 header bytes, then 4 + 24, 4 + 42 and 4 + 7 for the sets, then 1000 of data: 11 + 28 + 46 +
  // 11 + 1000 = 1096.
  EXPECT_EQ(wire.size(), 1096u);
  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[1], 1);
  EXPECT_EQ(wire[10], 3);
  EXPECT_EQ(VideoPacket::parse(wire), packet);
}

TEST(VideoPacket, NegativeTimeAndEmptyPartsRoundTrip) {
  // The extremes show that all 64 bits of the signed time survive. The single empty set must come
  // back as one set of length zero, not as no sets.
  for (const std::int64_t micros : {std::int64_t{-1}, INT64_MIN, INT64_MAX, std::int64_t{0}}) {
    const VideoPacket packet{VideoCodec::h264, false, micros, {Bytes{}}, {}};
    EXPECT_EQ(VideoPacket::parse(packet.serialized()), packet);
  }
}

TEST(VideoPacket, WritesAtMost255ParameterSets) {
  VideoPacket packet{VideoCodec::hevc, true, 5, std::vector<Bytes>(300, Bytes{9, 9}), Bytes{1}};
  const Bytes wire = packet.serialized();
  // The count field is one byte, so 255 is the most it can state; the sets written must match it
  // or the reader would take leftover sets for frame data.
  EXPECT_EQ(wire[10], 255);
  EXPECT_EQ(wire.size(), 11u + 255u * 6u + 1u);
  // Trimmed only after serializing, so that the bytes come from the 300-set packet and the
  // comparison uses what they can carry.
  packet.parameterSets.resize(255);
  EXPECT_EQ(VideoPacket::parse(wire), packet);
}

TEST(VideoPacket, ReadCases) {
  Bytes keyThree = videoHeader(1, 3, 0);
  Bytes keyTwo = videoHeader(1, 2, 0);
  Bytes setBeyondInput = videoHeader(0, 0, 1);
  // Announces five bytes while only four follow.
  appendUInt32BE(setBeyondInput, 5);
  setBeyondInput.insert(setBeyondInput.end(), {1, 2, 3, 4});
  Bytes hugeSetLength = videoHeader(0, 0, 1);
  // Adding this length to a 32-bit offset would wrap round; it has to end as an out-of-bounds
  // read.
  appendUInt32BE(hugeSetLength, 0xFFFFFFFF);
  Bytes countWithoutSets = videoHeader(0, 0, 2);
  Bytes tenBytes = videoHeader(1, 0, 0);
  tenBytes.pop_back();
  Bytes lengthCut = videoHeader(0, 0, 1);
  lengthCut.insert(lengthCut.end(), {0, 0, 0});

  struct Case {
    const char* name;
    Bytes input;
    Outcome outcome;
  };
  // "codec 2 alone" expects unknownCodec although the rest of the header is absent, so the codec
  // must be checked before the next field is read.
  const std::vector<Case> cases{
      {"empty", {}, outOfBounds},
      {"codec 2 alone", {2}, MediaPacketError(MediaPacketError::unknownCodec, 2)},
      {"codec 255 with header", videoHeader(255, 0, 0),
       MediaPacketError(MediaPacketError::unknownCodec, 255)},
      {"ten bytes", tenBytes, outOfBounds},
      {"eleven bytes", videoHeader(1, 0, 0), parsed},
      {"key byte 3", keyThree, parsed},
      {"set beyond input", setBeyondInput, outOfBounds},
      {"huge set length", hugeSetLength, outOfBounds},
      {"count without sets", countWithoutSets, outOfBounds},
      {"length cut short", lengthCut, outOfBounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf([&] { VideoPacket::parse(c.input); }), c.outcome);
  }
  // 3 is binary 11 and 2 is binary 10: the lowest bit alone decides, and a test for non-zero would
  // get keyTwo wrong.
  EXPECT_TRUE(VideoPacket::parse(keyThree).isKeyframe);
  EXPECT_FALSE(VideoPacket::parse(keyTwo).isKeyframe);
  EXPECT_TRUE(VideoPacket::parse(videoHeader(1, 0, 0)).data.empty());
}

TEST(AudioPacket, RoundTripKeepsEveryField) {
  // 3839 bytes is not a whole number of four-byte stereo frames; the packet must still carry them
  // unchanged.
  const AudioPacket packet{AudioEncoding::pcm16, 48000, 2, -123456789, filled(3839, 7)};
  const Bytes wire = packet.serialized();
  EXPECT_EQ(wire.size(), 14u + 3839u);
  EXPECT_EQ(wire[4], 2); // channels before encoding
  EXPECT_EQ(wire[5], 0);
  EXPECT_EQ(AudioPacket::parse(wire), packet);
}

TEST(AudioPacket, ReadCases) {
  auto header = [](std::uint8_t channels, std::uint8_t encoding) {
    Bytes out;
    appendUInt32BE(out, 0); // no sample rate is refused
    out.push_back(channels);
    out.push_back(encoding);
    appendInt64BE(out, 0);
    return out;
  };
  struct Case {
    const char* name;
    Bytes input;
    Outcome outcome;
  };
  const Bytes fourteen = header(1, 1);
  // Channels and encoding are each checked as soon as they are read. With channels 0 and encoding
  // 9 the channel error wins, and the short rows report the bad value, not the missing bytes.
  const std::vector<Case> cases{
      {"fourteen bytes", fourteen, parsed},
      {"thirteen bytes", Bytes(fourteen.begin(), fourteen.end() - 1), outOfBounds},
      {"four bytes", Bytes{0, 0, 0, 1}, outOfBounds},
      {"channels 0 before encoding", header(0, 9),
       MediaPacketError(MediaPacketError::invalidChannelCount, 0)},
      {"channels 0 short", Bytes{0, 0, 0, 1, 0},
       MediaPacketError(MediaPacketError::invalidChannelCount, 0)},
      {"encoding 9", header(2, 9), MediaPacketError(MediaPacketError::unknownSampleFormat, 9)},
      {"encoding 2 short", Bytes{0, 0, 0, 1, 2, 2},
       MediaPacketError(MediaPacketError::unknownSampleFormat, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf([&] { AudioPacket::parse(c.input); }), c.outcome);
  }
  EXPECT_TRUE(AudioPacket::parse(fourteen).samples.empty());
}

TEST(AudioPacket, FrameCount) {
  struct Case {
    AudioEncoding encoding;
    std::uint8_t channels;
    std::size_t bytes;
    std::int64_t frames;
  };
  // PCM frames are bytes / (2 * channels), rounded down: 3839 / 4 gives 959, and 509 / 510 gives
  // 0. Zero channels must give 0 without dividing. Opus gives 960 whatever the byte count, even
  // for no bytes.
  const std::vector<Case> cases{
      {AudioEncoding::pcm16, 2, 3839, 959}, {AudioEncoding::pcm16, 1, 3, 1},
      {AudioEncoding::pcm16, 0, 100, 0},    {AudioEncoding::pcm16, 255, 509, 0},
      {AudioEncoding::opus, 2, 3, 960},     {AudioEncoding::opus, 1, 0, 960},
  };
  for (const auto& c : cases) {
    const AudioPacket packet{c.encoding, 48000, c.channels, 0, Bytes(c.bytes)};
    EXPECT_EQ(packet.frameCount(), c.frames) << int(c.channels) << " ch, " << c.bytes << " bytes";
  }
}

TEST(MediaEnums, RawBytes) {
  EXPECT_EQ(videoCodecFromByte(0), VideoCodec::h264);
  EXPECT_EQ(videoCodecFromByte(1), VideoCodec::hevc);
  EXPECT_FALSE(videoCodecFromByte(2).has_value());
  EXPECT_EQ(audioEncodingFromByte(0), AudioEncoding::pcm16);
  EXPECT_EQ(audioEncodingFromByte(1), AudioEncoding::opus);
  EXPECT_FALSE(audioEncodingFromByte(0xFF).has_value());
}

} // namespace
} // namespace tamberlyn
