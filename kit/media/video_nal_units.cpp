/*
 * Cuts compressed streams into units, tells what kind each unit is, and repacks an encoded Annex-B
 * picture as a packet. The splitters return views into their input, so that memory must outlive
 * the result; `videoPacketFromAnnexB` copies the bytes it keeps. Classification rests on the
 * unit's first byte alone.
 */
#include "kit/media/video_nal_units.h"

#include "kit/protocol/byte_order.h"

namespace tamberlyn {

namespace {

// The index just past the next start code at or after `from`, and where that start code begins.
struct StartCode {
  std::size_t begin;
  std::size_t end;
};

// Finds the three-byte form only. In a four-byte code the extra zero lies before `begin`, where it
// counts as the tail of the preceding unit until it is trimmed. Testing `i + 3 <= size` avoids a
// subtraction that would wrap on streams shorter than three bytes.
std::optional<StartCode> nextStartCode(ByteView s, std::size_t from) {
  for (std::size_t i = from; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
      return StartCode{i, i + 3};
  }
  return std::nullopt;
}

// Trimming loses no content, since neither standard lets a unit end in a zero byte.
ByteView trimTrailingZeros(ByteView unit) {
  std::size_t size = unit.size();
  while (size > 0 && unit[size - 1] == 0)
    --size;
  return unit.first(size);
}

} // namespace

// Bytes before the first start code are ignored. In 00 00 00 01 67 AA 00 00 00 01 65 BB the codes
// are found at 1 and 7; the first unit spans 4 to 7, and trimming its last zero leaves 67 AA.
std::vector<ByteView> splitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  auto code = nextStartCode(stream, 0);
  while (code) {
    const auto next = nextStartCode(stream, code->end);
    const std::size_t end = next ? next->begin : stream.size();
    const ByteView unit = trimTrailingZeros(stream.subspan(code->end, end - code->end));
    if (!unit.empty())
      units.push_back(unit);
    code = next;
  }
  return units;
}

std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView data) {
  std::vector<ByteView> units;
  std::size_t at = 0;
  while (at < data.size()) {
    // Comparing with what is left, not adding to `at`, keeps a huge length from wrapping. One to
    // three stray bytes at the end refuse the whole input, not just the tail.
    if (data.size() - at < 4)
      return std::nullopt;
    const std::uint64_t length = (std::uint64_t{data[at]} << 24) |
                                 (std::uint64_t{data[at + 1]} << 16) |
                                 (std::uint64_t{data[at + 2]} << 8) | std::uint64_t{data[at + 3]};
    at += 4;
    if (length == 0 || length > data.size() - at)
      return std::nullopt;
    units.push_back(data.subspan(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  return units;
}

int nalUnitType(VideoCodec codec, ByteView unit) {
  if (unit.empty())
    return -1;
  // A first byte of 0x67 gives 7 for H.264, and 0x40 gives 32 for HEVC, whose type sits one bit
  // higher.
  return codec == VideoCodec::h264 ? (unit[0] & 0x1f) : ((unit[0] >> 1) & 0x3f);
}

bool isParameterSetUnit(VideoCodec codec, ByteView unit) {
  const int type = nalUnitType(codec, unit);
  return codec == VideoCodec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

bool isKeyframeUnit(VideoCodec codec, ByteView unit) {
  const int type = nalUnitType(codec, unit);
  return codec == VideoCodec::h264 ? type == 5 : (type >= 16 && type <= 21);
}

std::optional<VideoPacket> videoPacketFromAnnexB(VideoCodec codec, ByteView stream,
                                                 MediaTime time) {
  VideoPacket packet;
  packet.codec = codec;
  packet.presentationMicros = time.toMicros();
  // Sets usually precede the picture's units, before it is known whether this is a keyframe, so
  // they are collected here and handed over or dropped at the end.
  std::vector<Bytes> sets;
  bool hasPictureUnit = false;
  for (const ByteView unit : splitAnnexB(stream)) {
    if (isParameterSetUnit(codec, unit)) {
      sets.emplace_back(unit.begin(), unit.end());
      continue;
    }
    hasPictureUnit = true;
    // One keyframe unit marks the whole packet, and later units cannot unmark it.
    packet.isKeyframe = packet.isKeyframe || isKeyframeUnit(codec, unit);
    appendUInt32BE(packet.data, static_cast<std::uint32_t>(unit.size()));
    packet.data.insert(packet.data.end(), unit.begin(), unit.end());
  }
  if (!hasPictureUnit)
    return std::nullopt;
  if (packet.isKeyframe)
    packet.parameterSets = std::move(sets);
  return packet;
}

void appendAnnexBUnit(Bytes& out, ByteView unit) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), unit.begin(), unit.end());
}

} // namespace tamberlyn
