/*
 * Writes and reads the binary payloads of video and audio packets: a fixed big-endian header, then
 * media bytes that run to the end of the payload. Video places length-prefixed parameter sets
 * between the two. Each serialized() and its parse() must keep the same field order and widths,
 * since nothing in the payload names a field. Codec and encoding bytes are range-checked before
 * they become enumeration values, and a refused byte travels in the MediaPacketError.
 */
#include "kit/protocol/media_packet.h"

#include "kit/protocol/byte_order.h"

#include <algorithm>
#include <limits>

namespace tamberlyn {

namespace {
constexpr const char* unknownCodecText = "unknown video codec";
constexpr const char* unknownSampleFormatText = "unknown audio sample format";
constexpr const char* invalidChannelCountText = "audio packet without channels";

const char* textOf(MediaPacketError::Case kind) {
  switch (kind) {
  case MediaPacketError::unknownCodec:
    return unknownCodecText;
  case MediaPacketError::unknownSampleFormat:
    return unknownSampleFormatText;
  case MediaPacketError::invalidChannelCount:
    break;
  }
  return invalidChannelCountText;
}

// Codec 1, key-frame flag 1, timestamp 8 and parameter-set count 1 byte.
constexpr std::size_t videoHeaderSize = 11;
} // namespace

std::optional<VideoCodec> videoCodecFromByte(std::uint8_t byte) {
  // Relies on the codec values running from 0 without gaps up to hevc: 0 and 1 pass, 2 gives
  // nullopt. A new codec must move this bound.
  if (byte > rawValue(VideoCodec::hevc)) {
    return std::nullopt;
  }
  return static_cast<VideoCodec>(byte);
}

std::optional<AudioEncoding> audioEncodingFromByte(std::uint8_t byte) {
  if (byte > rawValue(AudioEncoding::opus)) {
    return std::nullopt;
  }
  return static_cast<AudioEncoding>(byte);
}

MediaPacketError::MediaPacketError(Case kind, std::uint8_t byte)
    : std::runtime_error(textOf(kind)), kind_(kind), byte_(byte) {}

Bytes VideoPacket::serialized() const {
  const std::size_t count = std::min(parameterSets.size(), maxParameterSets);
  std::size_t total = videoHeaderSize + data.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Checked before any output is built, because the length is narrowed to 32 bits when it is
    // written below.
    if (parameterSets[i].size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("parameter set does not fit a 32-bit length");
    }
    // Each set costs its bytes plus a 4-byte length. Sets of 20 and 5 bytes with 100 bytes of data
    // give 11 + 100 + 24 + 9 = 144.
    total += 4 + parameterSets[i].size();
  }
  Bytes out;
  out.reserve(total);
  out.push_back(rawValue(codec));
  out.push_back(isKeyframe ? 1 : 0);
  appendInt64BE(out, presentationMicros);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes& set = parameterSets[i];
    appendUInt32BE(out, static_cast<std::uint32_t>(set.size()));
    out.insert(out.end(), set.begin(), set.end());
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

VideoPacket VideoPacket::parse(ByteView bytes) {
  ByteReader reader(bytes);
  VideoPacket packet;
  const std::uint8_t codecByte = reader.readUInt8();
  const auto codec = videoCodecFromByte(codecByte);
  if (!codec) {
    throw MediaPacketError(MediaPacketError::unknownCodec, codecByte);
  }
  packet.codec = *codec;
  // Only the lowest bit counts: 1 and 3 mean a key frame, 0 and 2 do not.
  packet.isKeyframe = (reader.readUInt8() & 1) != 0;
  packet.presentationMicros = reader.readInt64();
  const std::uint8_t count = reader.readUInt8();
  // The count is a single byte, so this reserves room for at most 255 sets whatever the input
  // claims.
  packet.parameterSets.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint32_t length = reader.readUInt32();
    // readBytes checks the declared length against what remains before anything is copied.
    const ByteView set = reader.readBytes(length);
    packet.parameterSets.emplace_back(set.begin(), set.end());
  }
  // The picture data has no length field, so everything left belongs to it, possibly nothing.
  const ByteView rest = reader.readRemaining();
  packet.data.assign(rest.begin(), rest.end());
  return packet;
}

std::int64_t AudioPacket::frameCount() const {
  switch (encoding) {
  case AudioEncoding::opus:
    // The size of compressed data does not tell its duration, so the fixed count is used.
    return opusFrameCount;
  case AudioEncoding::pcm16:
    break;
  }
  // A default-constructed packet has no channels; this avoids dividing by zero.
  if (channels == 0) {
    return 0;
  }
  // Two bytes per sample and channel: 3840 bytes in stereo are 960 frames. An incomplete last
  // frame is not counted, so 3842 bytes also give 960.
  return static_cast<std::int64_t>(samples.size() / (2u * channels));
}

Bytes AudioPacket::serialized() const {
  Bytes out;
  out.reserve(headerSize + samples.size());
  appendUInt32BE(out, sampleRate);
  out.push_back(channels);
  out.push_back(rawValue(encoding));
  appendInt64BE(out, presentationMicros);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

AudioPacket AudioPacket::parse(ByteView bytes) {
  ByteReader reader(bytes);
  AudioPacket packet;
  packet.sampleRate = reader.readUInt32();
  packet.channels = reader.readUInt8();
  // Refused for both encodings, and before the encoding byte is read, so this error wins when both
  // bytes are bad.
  if (packet.channels == 0) {
    throw MediaPacketError(MediaPacketError::invalidChannelCount, 0);
  }
  const std::uint8_t encodingByte = reader.readUInt8();
  const auto encoding = audioEncodingFromByte(encodingByte);
  if (!encoding) {
    throw MediaPacketError(MediaPacketError::unknownSampleFormat, encodingByte);
  }
  packet.encoding = *encoding;
  packet.presentationMicros = reader.readInt64();
  const ByteView rest = reader.readRemaining();
  packet.samples.assign(rest.begin(), rest.end());
  return packet;
}

} // namespace tamberlyn
