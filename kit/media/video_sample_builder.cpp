/*
 * Turns packets into samples for the decoder and remembers the format description between them, so
 * packets without parameter sets use the latest one. Until a packet brings a full, valid group of
 * sets, nothing comes out.
 */
#include "kit/media/video_sample_builder.h"

#include "kit/media/video_nal_units.h"

namespace tamberlyn {

// Sets may come in any order and may repeat, but a single empty, oversized or foreign one refuses
// the whole group.
std::shared_ptr<const VideoFormatDescription>
VideoSampleBuilder::makeFormatDescription(const std::vector<Bytes>& parameterSets,
                                          VideoCodec codec) {
  if (parameterSets.size() > VideoFormatDescription::maxParameterSets)
    return nullptr;
  bool video = false;
  bool sequence = false;
  bool picture = false;
  for (const Bytes& set : parameterSets) {
    if (set.empty() || set.size() > VideoFormatDescription::maxParameterSetSize ||
        !isParameterSetUnit(codec, set))
      return nullptr;
    const int type = nalUnitType(codec, set);
    // H.264 sets can only be type 7 or 8 at this point, so this flag turns true for HEVC alone.
    video = video || type == 32;
    sequence = sequence || type == (codec == VideoCodec::h264 ? 7 : 33);
    picture = picture || type == (codec == VideoCodec::h264 ? 8 : 34);
  }
  // An empty list also ends here, as no flag was set.
  if (!sequence || !picture || (codec == VideoCodec::hevc && !video))
    return nullptr;
  return std::make_shared<const VideoFormatDescription>(
      VideoFormatDescription{codec, parameterSets});
}

std::optional<CompressedSample> VideoSampleBuilder::sampleBuffer(const VideoPacket& packet) {
  // Sets that are refused replace the remembered description with null: this packet and later ones
  // give no sample until good sets arrive.
  if (!packet.parameterSets.empty()) {
    auto made = makeFormatDescription(packet.parameterSets, packet.codec);
    // The same sets again keep the description the decoder already compares against.
    if (!made || !formatDescription_ || !(*made == *formatDescription_))
      formatDescription_ = std::move(made);
  }
  if (!formatDescription_ || packet.data.empty() || packet.codec != formatDescription_->codec)
    return std::nullopt;
  // The split serves only as a check of the lengths; the sample keeps the data length-prefixed.
  if (!splitLengthPrefixed(packet.data))
    return std::nullopt;
  CompressedSample sample;
  sample.format = formatDescription_;
  sample.data = packet.data;
  sample.presentationTime = MediaTime::micros(packet.presentationMicros);
  sample.displayImmediately = true;
  sample.notSync = !packet.isKeyframe;
  return sample;
}

} // namespace tamberlyn
