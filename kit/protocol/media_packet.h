#pragma once
// Binary payloads of the video and audio frames: one compressed picture or one audio packet each.
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tamberlyn {

enum class VideoCodec : std::uint8_t { h264 = 0, hevc = 1 };
enum class AudioEncoding : std::uint8_t { pcm16 = 0, opus = 1 };

constexpr std::uint8_t rawValue(VideoCodec codec) {
  return static_cast<std::uint8_t>(codec);
}
constexpr std::uint8_t rawValue(AudioEncoding encoding) {
  return static_cast<std::uint8_t>(encoding);
}
std::optional<VideoCodec> videoCodecFromByte(std::uint8_t byte);
std::optional<AudioEncoding> audioEncodingFromByte(std::uint8_t byte);

// Errors of reading a packet besides ByteReader::ReadError (input that ends early).
class MediaPacketError : public std::runtime_error {
public:
  enum class Case { unknownCodec, unknownSampleFormat, invalidChannelCount };
  using enum Case;

  // `byte` is the refused codec or encoding byte; 0 for invalidChannelCount.
  MediaPacketError(Case kind, std::uint8_t byte);
  Case kind() const { return kind_; }
  std::uint8_t byte() const { return byte_; }

  friend bool operator==(const MediaPacketError& a, const MediaPacketError& b) {
    return a.kind_ == b.kind_ && a.byte_ == b.byte_;
  }

private:
  Case kind_;
  std::uint8_t byte_;
};

struct VideoPacket {
  // At most this many parameter sets are written; further ones are left out.
  static constexpr std::size_t maxParameterSets = 255;

  VideoCodec codec = VideoCodec::hevc;
  bool isKeyframe = false;
  std::int64_t presentationMicros = 0;
  // The codec's parameter-set units without start codes, filled for key frames only.
  std::vector<Bytes> parameterSets;
  // Units of the picture, each preceded by its 4-byte big-endian length.
  Bytes data;

  Bytes serialized() const;
  // Throws MediaPacketError or ByteReader::ReadError.
  static VideoPacket parse(ByteView bytes);

  friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

struct AudioPacket {
  static constexpr std::size_t headerSize = 14;
  // One Opus packet always stands for this many sample frames.
  static constexpr std::int64_t opusFrameCount = 960;

  AudioEncoding encoding = AudioEncoding::opus;
  std::uint32_t sampleRate = 0;
  std::uint8_t channels = 0;
  std::int64_t presentationMicros = 0;
  // pcm16: interleaved signed 16-bit little-endian samples; opus: one Opus packet.
  Bytes samples;

  std::int64_t frameCount() const;
  Bytes serialized() const;
  // Throws MediaPacketError or ByteReader::ReadError.
  static AudioPacket parse(ByteView bytes);

  friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

} // namespace tamberlyn
