#pragma once
// Camera samples into NV12 pictures with libavcodec (H.264 and HEVC). The decoder is made for one
// format and remade whenever the format changes; decoding is synchronous, so every picture of a
// sample has reached `onFrame` when `decode` returns.
#include "kit/media/video_picture.h"
#include "kit/media/video_sample_builder.h"

#include <functional>
#include <memory>

namespace tamberlyn {

// Pictures larger than this are refused before the decoder allocates them: a hostile parameter
// set must not make the host reserve gigabytes.
struct VideoDecoderLimits {
  int maxWidth = 4096;
  int maxHeight = 4096;
  std::int64_t maxPixels = 4096 * 2304;
};

class VideoDecoder final {
public:
  using FrameHandler = std::function<void(const Picture& nv12, MediaTime presentationTime)>;
  using Limits = VideoDecoderLimits;

  enum class Outcome {
    decoded, // the sample went into the decoder (it may or may not have given a picture)
    dropped, // no format, no decoder for it, or units whose lengths do not add up
    failed,  // the decoder refused the sample
  };

  explicit VideoDecoder(FrameHandler onFrame = {}, Limits limits = {});
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  void setOnFrame(FrameHandler onFrame) { onFrame_ = std::move(onFrame); }
  Outcome decode(const CompressedSample& sample);
  // Decoding is synchronous: nothing is ever in flight when this is called.
  void waitForFrames() {}
  bool hasSession() const;
  // How many times a decoder was made (a format change makes a new one).
  int sessionsMade() const { return sessionsMade_; }

private:
  struct Session;
  void makeSession(const std::shared_ptr<const VideoFormatDescription>& format);
  void deliver();

  FrameHandler onFrame_;
  Limits limits_;
  std::unique_ptr<Session> session_;
  std::shared_ptr<const VideoFormatDescription> formatDescription_;
  int sessionsMade_ = 0;
};

} // namespace tamberlyn
