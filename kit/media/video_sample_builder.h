#pragma once
// Camera packets into compressed samples. The format of a stream is its codec and the bytes of
// its parameter sets, which the device attaches to keyframes; a sample is one picture's units in
// that format. Packets come from the network, so everything is checked before a decoder sees it.
#include "kit/media/video_picture.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/bytes.h"

#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {

struct VideoFormatDescription {
  // More sets, or longer ones, than any encoder writes are refused.
  static constexpr std::size_t maxParameterSets = 16;
  static constexpr std::size_t maxParameterSetSize = 4096;

  VideoCodec codec = VideoCodec::h264;
  // Without start codes, in the order the stream gave them.
  std::vector<Bytes> parameterSets;

  friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;
};

struct CompressedSample {
  std::shared_ptr<const VideoFormatDescription> format;
  // Units each after a 4-byte big-endian length; every length checked.
  Bytes data;
  MediaTime presentationTime;
  bool displayImmediately = true;
  // Not a keyframe: decodable only after the keyframe before it.
  bool notSync = false;
};

class VideoSampleBuilder final {
public:
  // The sample of one packet, or none: no format yet, empty data, units whose lengths do not
  // add up, or a codec other than the format's. Parameter sets on the packet replace the format
  // first (sets that cannot describe a stream leave no format).
  std::optional<CompressedSample> sampleBuffer(const VideoPacket& packet);
  // None unless the sets are parameter-set units of `codec`, within the limits, with at least a
  // sequence and a picture parameter set (and, for HEVC, a video parameter set).
  static std::shared_ptr<const VideoFormatDescription>
  makeFormatDescription(const std::vector<Bytes>& parameterSets, VideoCodec codec);

  const std::shared_ptr<const VideoFormatDescription>& formatDescription() const {
    return formatDescription_;
  }
  // Nothing is built again until a packet brings parameter sets.
  void forgetFormat() { formatDescription_.reset(); }

private:
  std::shared_ptr<const VideoFormatDescription> formatDescription_;
};

} // namespace tamberlyn
