// Sealing and opening sound datagrams, and the presentation order of received audio.
#include "kit/crypto/chacha_poly.h"
#include "kit/protocol/byte_order.h"
#include "kit/transport/sound_datagram.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace tamberlyn {
namespace {

// Checks the wire form of sound datagrams from both ends, and the filter that orders received
// audio. Most tests seal a SoundDatagram and open it again, with the right key, a wrong one or
// damaged bytes. To reach the checks on the plaintext, header and appendPacket build one by hand
// and sealPlain wraps it in a box that opens correctly. Each direction has its own key. SoundOrder
// is tested apart from the encryption; it remembers the last time it let through, so the order of
// admit calls matters.
const Bytes macToDevice(32, 0x11);
const Bytes deviceToMac(32, 0x22);
const std::uint8_t tagByte[] = {0x54};

AudioPacket opus(std::int64_t micros, std::size_t sampleBytes = 3) {
  return AudioPacket{AudioEncoding::opus, 48000, 2, micros, Bytes(sampleBytes, 0xAB)};
}

// A datagram sealed around an arbitrary plaintext, to reach the checks after the box opens.
Bytes sealPlain(const Bytes& plain, const Bytes& key = macToDevice) {
  Bytes wire{0x54};
  // The tag byte travels in the clear but is bound to the box as associated data; a box sealed
  // without it does not open, even with the right key.
  const Bytes box = ChaChaPoly::seal(key, plain, tagByte);
  wire.insert(wire.end(), box.begin(), box.end());
  return wire;
}

// Writes the 11 fixed bytes: kind, an 8-byte big-endian counter, the hears byte and the packet
// count. Nothing is checked, so a test can write kind 4 or a count that does not match the
// packets.
Bytes header(std::uint8_t kind, std::int64_t counter, std::uint8_t hears, std::uint8_t count) {
  Bytes plain{kind};
  appendInt64BE(plain, counter);
  plain.push_back(hears);
  plain.push_back(count);
  return plain;
}

// Puts a two-byte big-endian length before the encoding: 300 bytes would give 0x01 0x2C. The casts
// drop higher bits, so an encoding must stay within 65535 bytes.
void appendPacket(Bytes& plain, const AudioPacket& packet) {
  const Bytes encoded = packet.serialized();
  plain.push_back(static_cast<std::uint8_t>(encoded.size() >> 8));
  plain.push_back(static_cast<std::uint8_t>(encoded.size()));
  plain.insert(plain.end(), encoded.begin(), encoded.end());
}

TEST(SoundDatagramTest, KeepaliveHasTheDocumentedBytes) {
  const SoundDatagram keepalive{SoundDatagram::Kind::keepalive, 1, true, {}};
  const Bytes wire = keepalive.sealed(macToDevice);
  // 1 tag byte + 12 nonce + 11 plaintext + 16 authentication bytes = 40.
  ASSERT_EQ(wire.size(), 40u);
  EXPECT_EQ(wire[0], 0x54);
  const auto plain = ChaChaPoly::open(macToDevice, ByteView(wire).subspan(1), tagByte);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00}));
  // Fresh nonce every time.
  EXPECT_NE(keepalive.sealed(macToDevice), wire);
}

TEST(SoundDatagramTest, RoundTripsWithZeroOneAndTwoPackets) {
  // The last case takes the counter to its maximum, uses a negative time and mixes encodings. Its
  // packets are over 255 bytes, so both length bytes matter.
  const std::vector<SoundDatagram> cases = {
      {SoundDatagram::Kind::hello, 1, false, {}},
      {SoundDatagram::Kind::audio, 42, true, {opus(1000)}},
      {SoundDatagram::Kind::audio,
       std::numeric_limits<std::int64_t>::max(),
       false,
       {opus(-5, 400), AudioPacket{AudioEncoding::pcm16, 44100, 1, 7, Bytes(600, 1)}}},
  };
  for (const auto& datagram : cases) {
    const auto opened = SoundDatagram::open(datagram.sealed(macToDevice), macToDevice);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, datagram);
  }
}

// A channel's contexts live as long as it does: what one seals opens with the key alone and
// the other way round, and a refused datagram leaves the opening context fit for the next one.
TEST(SoundDatagramTest, ReusedContextsMatchTheKeysAndSurviveARefusal) {
  ChaChaPolyContext sealer(ChaChaPolyContext::Direction::seal, macToDevice);
  ChaChaPolyContext opener(ChaChaPolyContext::Direction::open, macToDevice);
  for (std::int64_t counter = 1; counter <= 3; ++counter) {
    const SoundDatagram datagram{SoundDatagram::Kind::audio, counter, true, {opus(counter)}};
    const Bytes wire = datagram.sealed(sealer);
    EXPECT_EQ(SoundDatagram::open(wire, macToDevice), datagram);
    Bytes damaged = wire;
    // Changes the last authentication byte, so the context fails at the final check, after it has
    // taken in the whole box. The wrong-key datagram makes it fail again before the good one must
    // open.
    damaged.back() ^= 1;
    EXPECT_FALSE(SoundDatagram::open(damaged, opener));
    EXPECT_FALSE(SoundDatagram::open(datagram.sealed(deviceToMac), opener));
    EXPECT_EQ(SoundDatagram::open(datagram.sealed(macToDevice), opener), datagram);
  }
}

// The count is a single byte, so packets past the 255th are left out rather than the count
// wrapping to 300 - 256 = 44. Times run from 0, which makes 254 the last one kept.
TEST(SoundDatagramTest, ThreeHundredPacketsWriteCount255AndTheFirst255) {
  SoundDatagram datagram{SoundDatagram::Kind::audio, 3, true, {}};
  for (int i = 0; i < 300; ++i)
    datagram.audio.push_back(opus(i, 1));
  const auto opened = SoundDatagram::open(datagram.sealed(macToDevice), macToDevice);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->audio.size(), 255u);
  EXPECT_EQ(opened->audio.back().presentationMicros, 254);
}

TEST(SoundDatagramTest, WrongDirectionKeyAndDamageAreRefused) {
  const SoundDatagram datagram{SoundDatagram::Kind::audio, 9, true, {opus(1)}};
  const Bytes wire = datagram.sealed(deviceToMac);
  EXPECT_TRUE(SoundDatagram::open(wire, deviceToMac));
  EXPECT_FALSE(SoundDatagram::open(wire, macToDevice)) << "the other direction's key";
  // One flipped bit at each position covers the tag byte, the nonce, the ciphertext and the
  // authentication bytes in turn.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    Bytes damaged = wire;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(SoundDatagram::open(damaged, deviceToMac)) << "byte " << i;
  }
  // The box under another associated data (here none) does not open either.
  Bytes noAd{0x54};
  // The key and plaintext are good here; only the associated data is missing.
  const Bytes box = ChaChaPoly::seal(deviceToMac, header(2, 1, 1, 0));
  noAd.insert(noAd.end(), box.begin(), box.end());
  EXPECT_FALSE(SoundDatagram::open(noAd, deviceToMac));
}

TEST(SoundDatagramTest, TruncatedAndMalformedInputGivesNothing) {
  const Bytes wire =
      SoundDatagram{SoundDatagram::Kind::audio, 9, true, {opus(1)}}.sealed(macToDevice);
  // Every cut-off prefix of a valid datagram.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(SoundDatagram::open(ByteView(wire).first(n), macToDevice)) << n;
  }
  Bytes wrongTag = wire;
  wrongTag[0] = 0x55;
  EXPECT_FALSE(SoundDatagram::open(wrongTag, macToDevice));
  Bytes twentyEight{0x54};
  // The tag byte plus 28 zeros: room for a nonce and authentication bytes, with no ciphertext
  // between them.
  twentyEight.resize(29, 0);
  EXPECT_FALSE(SoundDatagram::open(twentyEight, macToDevice));
  // A bad key length gives an empty result like any other refusal, so callers need no separate
  // error path.
  EXPECT_FALSE(SoundDatagram::open(wire, Bytes(16, 0x11))) << "a key of the wrong length";
}

TEST(SoundDatagramTest, PlaintextChecksAfterTheBoxOpens) {
  struct Case {
    const char* name;
    Bytes plain;
    bool valid;
  };
  // The header promises two packets, but the bytes end after the first. The whole datagram is
  // refused, and the good packet is not handed out.
  Bytes onePacketCountTwo = header(3, 1, 1, 2);
  appendPacket(onePacketCountTwo, opus(1));
  Bytes trailing = header(3, 1, 1, 1);
  appendPacket(trailing, opus(1));
  trailing.insert(trailing.end(), {9, 9, 9});
  Bytes badPacket = header(3, 1, 1, 1);
  Bytes zeroChannels = opus(1).serialized();
  // Zeroing this one byte makes an otherwise good encoding undecodable, while the length before it
  // stays correct.
  zeroChannels[4] = 0;
  badPacket.push_back(0);
  badPacket.push_back(static_cast<std::uint8_t>(zeroChannels.size()));
  badPacket.insert(badPacket.end(), zeroChannels.begin(), zeroChannels.end());
  Bytes shortPacket = header(3, 1, 1, 1);
  // The length says 13 and 13 bytes follow, so the refusal comes from decoding the packet, not
  // from running out of input.
  shortPacket.insert(shortPacket.end(), {0, 13});
  shortPacket.resize(shortPacket.size() + 13, 1);
  Bytes lengthOnlyOneByte = header(3, 1, 1, 1);
  lengthOnlyOneByte.push_back(0);
  Bytes ten = header(2, 1, 1, 0);
  // Removes the count byte, leaving one byte less than the fixed part needs.
  ten.pop_back();
  // 0xFE has every bit set except the lowest, so the datagram is valid and hearsYou must read as
  // false.
  Bytes hearsHighBits = header(2, 1, 0xFE, 0);

  const std::vector<Case> cases = {
      {"kind 0", header(0, 1, 1, 0), false},
      {"kind 4", header(4, 1, 1, 0), false},
      {"ten bytes", ten, false},
      {"count 2, one packet", onePacketCountTwo, false},
      {"trailing bytes", trailing, true},
      {"undecodable packet", badPacket, false},
      {"packet shorter than its header", shortPacket, false},
      {"one length byte", lengthOnlyOneByte, false},
      {"hearsYou reads the lowest bit", hearsHighBits, true},
      {"negative counter", header(1, -1, 1, 0), true},
  };
  for (const auto& c : cases) {
    const auto opened = SoundDatagram::open(sealPlain(c.plain), macToDevice);
    EXPECT_EQ(opened.has_value(), c.valid) << c.name;
  }
  EXPECT_FALSE(SoundDatagram::open(sealPlain(hearsHighBits), macToDevice)->hearsYou);
  // Opening accepts any signed counter; the sign survives the eight bytes.
  EXPECT_EQ(SoundDatagram::open(sealPlain(header(1, -1, 1, 0)), macToDevice)->counter, -1);
}

TEST(SoundDatagramTest, AnOversizedPacketIsCutToWhatItsLengthFieldHolds) {
  // The length field holds at most 65535: the encoding is cut to that length, never written with
  // a length that disagrees with the bytes that follow.
  const SoundDatagram big{SoundDatagram::Kind::audio, 1, true, {opus(1, 70000)}};
  const Bytes wire = big.sealed(macToDevice);
  // 29 is the tag byte, nonce and authentication bytes (1 + 12 + 16), 11 the fixed part, 2 the
  // length field and 65535 the cut encoding.
  EXPECT_EQ(wire.size(), 29u + 11u + 2u + 65535u);
  const auto opened = SoundDatagram::open(wire, macToDevice);
  ASSERT_TRUE(opened); // an audio packet's samples take whatever remains
  // The packet's own header counts towards the 65535, so that much less is left for the samples
  // out of the original 70000.
  EXPECT_EQ(opened->audio.at(0).samples.size(), 65535u - AudioPacket::headerSize);
}

// Reduces packets to their times, so a failed comparison prints plain numbers.
std::vector<std::int64_t> times(const std::vector<AudioPacket>& packets) {
  std::vector<std::int64_t> out;
  for (const auto& p : packets)
    out.push_back(p.presentationMicros);
  return out;
}

TEST(SoundOrderTest, SortsDropsRepeatsAndLetsANewTimelineThrough) {
  SoundOrder order;
  EXPECT_EQ(times(order.admit({opus(1000), opus(3000), opus(2000)})),
            (std::vector<std::int64_t>{1000, 2000, 3000}));
  // After 3000, a packet at 2500 is late by only 500 microseconds and is dropped; one at exactly
  // 3000 is a repeat and is dropped too.
  EXPECT_TRUE(order.admit({opus(2500)}).empty());
  EXPECT_TRUE(order.admit({opus(3000)}).empty());
  // This lies 303000 microseconds behind 3000, more than the 200000 that mark a new timeline, so
  // it passes and last moves down with it.
  EXPECT_EQ(times(order.admit({opus(-300000)})), (std::vector<std::int64_t>{-300000}));
  EXPECT_EQ(order.last, -300000);
  // 0.2 s back exactly restarts; just under does not.
  EXPECT_TRUE(order.admit({opus(-300000 - 199999)}).empty());
  // Measured from -300000, since the refused packet before it did not move last: exactly 200000
  // back, which is enough.
  EXPECT_EQ(times(order.admit({opus(-500000)})), (std::vector<std::int64_t>{-500000}));
  // A repeated packet inside one batch passes once.
  EXPECT_EQ(times(order.admit({opus(10), opus(10)})), (std::vector<std::int64_t>{10}));
}

TEST(SoundOrderTest, ExtremeTimesDoNotOverflow) {
  SoundOrder order;
  const auto top = std::numeric_limits<std::int64_t>::max();
  const auto bottom = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(times(order.admit({opus(top)})), (std::vector<std::int64_t>{top}));
  // The step from top to bottom does not fit in 64 signed bits: wrapped, the difference would be
  // -1, look like a move forward by one and hide the new timeline.
  EXPECT_EQ(times(order.admit({opus(bottom)})), (std::vector<std::int64_t>{bottom}));
  EXPECT_EQ(times(order.admit({opus(top)})), (std::vector<std::int64_t>{top}));
}

} // namespace
} // namespace tamberlyn
