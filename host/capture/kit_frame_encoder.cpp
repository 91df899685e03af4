/*
 * Adapts the kit's VideoEncoder to the FrameEncoder interface that the streamer uses. Each
 * captured frame is described as a picture view with a time in microseconds, and the other calls
 * are passed straight on.
 */
#include "host/capture/kit_frame_encoder.h"

#include "kit/media/video_encoder.h"

namespace tamberlyn {
namespace {

class KitFrameEncoder final : public FrameEncoder {
public:
  KitFrameEncoder(VideoCodec codec, int width, int height, std::int64_t bitRate, int fps,
                  int keyframeInterval, std::function<void(const VideoPacket&)> onPacket)
      : encoder_(codec, width, height, bitRate, fps, keyframeInterval, std::move(onPacket)) {}

  void encode(const CapturedFrame& frame, std::int64_t presentationMicros) override {
    PictureView view;
    // The format is fixed, so a captured frame must already hold three planes in I420 order:
    // brightness, then the two colour planes.
    view.format = PixelFormat::i420;
    view.width = frame.width;
    view.height = frame.height;
    view.planes = {frame.planes[0], frame.planes[1], frame.planes[2]};
    view.strides = frame.strides;
    encoder_.encode(view, MediaTime::micros(presentationMicros));
  }
  void requestKeyframe() override { encoder_.requestKeyframe(); }
  void setBitRate(std::int64_t bitsPerSecond) override { encoder_.setBitRate(bitsPerSecond); }
  int width() const override { return encoder_.width(); }
  int height() const override { return encoder_.height(); }

private:
  VideoEncoder encoder_;
};

} // namespace

FrameEncoderFactory kitFrameEncoderFactory() {
  // Each call makes a separate encoder. An exception from its constructor passes through to the
  // caller, which has to handle it.
  return [](VideoCodec codec, int width, int height, std::int64_t bitRate, int fps,
            int keyframeInterval,
            std::function<void(const VideoPacket&)> onPacket) -> std::unique_ptr<FrameEncoder> {
    return std::make_unique<KitFrameEncoder>(codec, width, height, bitRate, fps, keyframeInterval,
                                             std::move(onPacket));
  };
}

} // namespace tamberlyn
