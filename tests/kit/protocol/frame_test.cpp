/*
 * Pins down the wire format of frames and of the big-endian integers beneath them. A frame is one
 * type byte, a four-byte length and the payload, checked in both directions, at the edges of the
 * allowed size and through a reader fed with arbitrary pieces of a stream. Errors are compared as
 * values, so a test fixes both the kind of failure and the number it carries. The reader is driven
 * by appending bytes and then calling next until it yields no frame.
 */
#include "kit/protocol/byte_order.h"
#include "kit/protocol/frame.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using FrameCodec::DecodeError;

// Builds the five header bytes by hand, without the codec, so tests can also form headers with
// unknown types or oversized lengths. For example, 0x10 with 0x800000 gives 10 00 80 00 00.
Bytes header(std::uint8_t type, std::uint32_t length) {
  Bytes out{type};
  appendUInt32BE(out, length);
  return out;
}

// Hands the thrown error back as a value that can be compared. An exception of another type passes
// through and fails the test.
template <typename F> DecodeError decodeErrorOf(F&& f) {
  try {
    f();
  } catch (const DecodeError& error) {
    return error;
  }
  // ADD_FAILURE is used because FAIL returns without a value and so can't stand in a function that
  // returns one. The error returned next only satisfies the signature, since the test has already
  // failed.
  ADD_FAILURE() << "no DecodeError thrown";
  return DecodeError::makeShortHeader();
}

TEST(FrameType, WireBytesInDeclarationOrderAndNothingElse) {
  // These values are what peers exchange, so changing one breaks the protocol. The comparison also
  // fixes the order of allFrameTypes.
  const std::vector<std::uint8_t> expected{0x01, 0x02, 0x10, 0x11, 0x20, 0x21, 0x30, 0x40};
  std::vector<std::uint8_t> actual;
  for (const auto type : allFrameTypes) {
    actual.push_back(rawValue(type));
  }
  EXPECT_EQ(actual, expected);
  int known = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    const auto type = frameTypeFromByte(static_cast<std::uint8_t>(byte));
    if (type) {
      ++known;
      EXPECT_EQ(rawValue(*type), byte);
    }
  }
  // Each accepted byte maps back to itself, so a count of eight means that no byte outside the
  // list above is accepted.
  EXPECT_EQ(known, 8);
}

TEST(FrameCodec, EmptyPayloadEncodesToBareHeader) {
  EXPECT_EQ(FrameCodec::encode(Frame{FrameType::input, {}}), (Bytes{0x02, 0, 0, 0, 0}));
}

TEST(FrameCodec, EncodeThenDecodeHeaderGivesTypeAndLength) {
  for (const auto type : allFrameTypes) {
    const Frame frame{type, Bytes(300, 0xAB)};
    const Bytes wire = FrameCodec::encode(frame);
    ASSERT_EQ(wire.size(), 305u);
    // decodeHeader takes exactly five bytes, so the payload has to be cut off first.
    const auto parsed = FrameCodec::decodeHeader(ByteView(wire).first(5));
    EXPECT_EQ(parsed.type, type);
    EXPECT_EQ(parsed.length, 300);
    EXPECT_EQ(Bytes(wire.begin() + 5, wire.end()), frame.payload);
  }
}

TEST(FrameCodec, HeaderCases) {
  // A row sets either ok or error, and the loop picks its check by whether ok is present.
  struct Case {
    const char* name;
    Bytes input;
    std::optional<FrameCodec::Header> ok;
    std::optional<DecodeError> error;
  };
  // The limit is 0x800000, or 8388608 bytes, and is itself allowed. The largest length must come
  // back as 4294967295, so it can't pass through a signed 32-bit value. The row with 0xFF and an
  // oversized length fixes the order of the checks: the type is judged first.
  const std::vector<Case> cases{
      {"max payload accepted",
       header(0x10, 0x800000),
       FrameCodec::Header{FrameType::screenVideo, 8388608},
       {}},
      {"one above max", header(0x10, 0x800001), {}, DecodeError::makePayloadTooLarge(8388609)},
      {"largest u32 length",
       header(0x01, 0xFFFFFFFF),
       {},
       DecodeError::makePayloadTooLarge(4294967295)},
      {"unknown type with valid length", header(0x03, 10), {}, DecodeError::makeUnknownType(3)},
      {"unknown type checked before length",
       header(0xFF, 0xFFFFFFFF),
       {},
       DecodeError::makeUnknownType(0xFF)},
      {"type 0x00", header(0x00, 0), {}, DecodeError::makeUnknownType(0)},
      {"type 0x41", header(0x41, 0), {}, DecodeError::makeUnknownType(0x41)},
      {"four bytes", Bytes{0x01, 0, 0, 0}, {}, DecodeError::makeShortHeader()},
      {"six bytes", Bytes{0x01, 0, 0, 0, 0, 0}, {}, DecodeError::makeShortHeader()},
      {"empty", Bytes{}, {}, DecodeError::makeShortHeader()},
      {"zero length", header(0x40, 0), FrameCodec::Header{FrameType::fragment, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_EQ(FrameCodec::decodeHeader(c.input), *c.ok);
    } else {
      EXPECT_EQ(decodeErrorOf([&] { FrameCodec::decodeHeader(c.input); }), *c.error);
    }
  }
}

TEST(FrameReader, ByteAtATimeYieldsFrameOnlyWithLastByte) {
  const Frame frame{FrameType::control, toBytes("{\"ping\":{}}")};
  const Bytes wire = FrameCodec::encode(frame);
  FrameReader reader;
  // The wire is 16 bytes, 5 of header and 11 of payload, so this feeds 15 of them and leaves the
  // last for the step after the loop.
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    reader.append(ByteView(&wire[i], 1));
    EXPECT_FALSE(reader.next().has_value()) << "after byte " << i;
  }
  reader.append(ByteView(&wire.back(), 1));
  EXPECT_EQ(reader.next(), frame);
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.bufferedSize(), 0u);
}

TEST(FrameReader, TwoFramesInOneAppendAndATail) {
  const Frame first{FrameType::fileData, Bytes{1, 2, 3}};
  // An empty payload still makes a frame, which next must tell apart from having no frame to give.
  const Frame second{FrameType::returnAudio, {}};
  const Frame third{FrameType::input, Bytes(1000, 7)};
  Bytes wire = FrameCodec::encode(first);
  const Bytes more = FrameCodec::encode(second);
  wire.insert(wire.end(), more.begin(), more.end());
  const Bytes last = FrameCodec::encode(third);
  // Seven bytes are the header and two payload bytes, so the reader knows the length but has to
  // wait for the rest.
  wire.insert(wire.end(), last.begin(), last.begin() + 7);

  FrameReader reader;
  reader.append(wire);
  EXPECT_EQ(reader.next(), first);
  EXPECT_EQ(reader.next(), second);
  EXPECT_FALSE(reader.next().has_value());
  reader.append(ByteView(last).subspan(7));
  EXPECT_EQ(reader.next(), third);
  EXPECT_FALSE(reader.next().has_value());
}

TEST(FrameReader, BadHeaderThrowsOnEveryCallWhateverFollows) {
  FrameReader reader;
  // The type byte is already unknown here, but the reader gives no verdict until all five header
  // bytes are present.
  reader.append(Bytes{0x03, 0, 0});
  EXPECT_FALSE(reader.next().has_value());
  reader.append(Bytes{0, 1});
  // The bad header is not consumed. Valid frames appended after it don't clear the error, because
  // a stream with a wrong header has no known place to resume.
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(decodeErrorOf([&] { reader.next(); }), DecodeError::makeUnknownType(3));
    reader.append(FrameCodec::encode(Frame{FrameType::control, Bytes{9}}));
  }
}

TEST(FrameReader, OversizedHeaderThrowsBeforePayloadArrives) {
  FrameReader reader;
  // Five bytes are enough for the refusal, so an excessive length never makes the reader wait for
  // that much payload.
  reader.append(header(0x10, 0x800001));
  EXPECT_EQ(decodeErrorOf([&] { reader.next(); }), DecodeError::makePayloadTooLarge(0x800001));
}

TEST(FrameReader, ManyFramesInSmallPiecesKeepOrderAndContent) {
  // Crosses the compaction threshold several times with frames straddling the piece boundaries.
  std::vector<Frame> frames;
  Bytes wire;
  for (int i = 0; i < 200; ++i) {
    // Types rotate, and payload sizes run 0, 37, 74 up to 4995 at i = 135, then start again from
    // 32. The fill byte is i itself, so swapped or mixed frames show up in the comparison.
    Frame frame{allFrameTypes[static_cast<std::size_t>(i) % allFrameTypes.size()],
                Bytes(static_cast<std::size_t>(i * 37 % 5000), static_cast<std::uint8_t>(i))};
    const Bytes encoded = FrameCodec::encode(frame);
    wire.insert(wire.end(), encoded.begin(), encoded.end());
    frames.push_back(std::move(frame));
  }
  FrameReader reader;
  std::vector<Frame> received;
  for (std::size_t at = 0; at < wire.size(); at += 1777) {
    reader.append(ByteView(wire).subspan(at, std::min<std::size_t>(1777, wire.size() - at)));
    // One piece can complete several frames, so the reader is emptied each time. The first 1777
    // bytes already hold ten whole frames, 1715 bytes in all.
    while (auto frame = reader.next()) {
      received.push_back(std::move(*frame));
    }
  }
  EXPECT_EQ(received, frames);
  EXPECT_EQ(reader.bufferedSize(), 0u);
}

TEST(ByteOrder, WritersAreBigEndianAndSignedIsTwosComplement) {
  Bytes out;
  appendUInt32BE(out, 0x01020304);
  appendUInt64BE(out, 0x0102030405060708);
  appendInt64BE(out, -2);
  // 4 + 8 + 8 = 20 bytes, with -2 ending in FE after seven bytes of FF. The reads below must
  // follow the same order and widths.
  EXPECT_EQ(out, (Bytes{1, 2, 3,    4,    1,    2,    3,    4,    5,    6,
                        7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  ByteReader reader(out);
  EXPECT_EQ(reader.readUInt32(), 0x01020304u);
  EXPECT_EQ(reader.readUInt64(), 0x0102030405060708u);
  EXPECT_EQ(reader.readInt64(), -2);
  EXPECT_TRUE(reader.readRemaining().empty());
}

TEST(ByteReader, ShortReadThrowsAndConsumesNothing) {
  const Bytes input{1, 2, 3};
  ByteReader reader(input);
  EXPECT_EQ(reader.readUInt8(), 1);
  EXPECT_THROW(reader.readUInt32(), ByteReader::ReadError);
  EXPECT_THROW(reader.readUInt64(), ByteReader::ReadError);
  EXPECT_THROW(reader.readInt64(), ByteReader::ReadError);
  EXPECT_THROW(reader.readBytes(3), ByteReader::ReadError);
  // With the position at 1, adding SIZE_MAX would wrap to 0, so the bounds check must compare the
  // count with what remains.
  EXPECT_THROW(reader.readBytes(SIZE_MAX), ByteReader::ReadError);
  EXPECT_EQ(reader.position(), 1u);
  const auto rest = reader.readBytes(2);
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{2, 3}));
  try {
    reader.readUInt8();
    FAIL();
  } catch (const ByteReader::ReadError& error) {
    EXPECT_EQ(error.kind(), ByteReader::ReadError::outOfBounds);
  }
  // At the end of the input, asking for the rest or for zero bytes is valid and gives an empty
  // result.
  EXPECT_TRUE(reader.readRemaining().empty());
  EXPECT_TRUE(reader.readBytes(0).empty());
}

} // namespace
} // namespace tamberlyn
