#pragma once
// Real-time video encoding for the screen stream: HEVC through libx265, H.264 through libx264,
// tuned for interactive use (no frame reordering, no look-ahead, bounded bursts, periodic and
// on-demand keyframes). Each `encode` hands its own frame to `onPacket` before it returns, on the
// caller's queue.
#include "kit/media/video_codec_error.h"
#include "kit/media/video_picture.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tamberlyn {

class VideoEncoder final {
public:
  using PacketHandler = std::function<void(const VideoPacket&)>;

  // The byte budgets a bit rate allows: 1.5 × the average byte rate in any 1 s window and the
  // average byte rate in any 0.2 s window.
  struct DataRateLimits {
    std::int64_t bytesPerSecond = 0;
    std::int64_t bytesPerFifthSecond = 0;
    friend bool operator==(const DataRateLimits&, const DataRateLimits&) = default;
  };
  // The libraries' one rate buffer cannot hold both windows at once; it approximates them with a
  // peak rate of 1.5 × the average and a buffer of 0.2 s of the average.
  struct RateBuffer {
    std::int64_t maxKilobitsPerSecond = 0;
    std::int64_t bufferKilobits = 0;
    friend bool operator==(const RateBuffer&, const RateBuffer&) = default;
  };

  // Throws VideoCodecError::encoderCreation when the library refuses the settings. `threads` 0
  // lets the library choose, save that H.264 takes at most `h264SliceThreads()`.
  VideoEncoder(VideoCodec codec, int width, int height, std::int64_t bitRate, int framesPerSecond,
               int keyframeInterval, PacketHandler onPacket, int threads = 0);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes one frame (its size must be the encoder's; other frames are dropped). A frame that
  // fails to encode is dropped; the next keyframe repairs the stream.
  void encode(const PictureView& frame, MediaTime time);
  // The next submitted frame becomes an IDR picture; callable from any thread.
  void requestKeyframe();
  // Retunes the running encoder's average rate and its rate buffer. H.264 takes every change
  // live. HEVC takes a change only by starting a fresh stream (a keyframe): a lower rate at once,
  // a higher one once it reaches 1.5 × the rate the stream runs at (smaller rises are held back).
  void setBitRate(std::int64_t bitsPerSecond);
  // Emits every frame still held by the library.
  void finish();

  VideoCodec codec() const { return codec_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // width × height × 6 clamped to 8,000,000 … 80,000,000 bits per second.
  static std::int64_t recommendedBitRate(std::int64_t width, std::int64_t height);
  static DataRateLimits dataRateLimits(std::int64_t bitRate);
  static RateBuffer rateBuffer(std::int64_t bitRate);
  // The longest run of frames between keyframes.
  static std::int64_t keyframeIntervalFrames(int framesPerSecond, int keyframeInterval);
  // The threads libx264 encodes a frame's slices on when left to choose: one per processor, at
  // most four. Each holds an output buffer sized for the largest possible frame, and the library
  // backs every such buffer with a 2 MB huge page however little of it a frame fills. Four slices
  // encode a 1080p frame in a few milliseconds, well within a frame's interval.
  static int h264SliceThreads();

  // One of the two libraries.
  class Backend;

private:
  bool takeKeyframeRequest();
  MediaTime timeOf(std::int64_t pts);
  void emit(ByteView annexB, MediaTime time);

  VideoCodec codec_;
  int width_;
  int height_;
  PacketHandler onPacket_;
  std::unique_ptr<Backend> session_;
  // The caller's times of frames still inside the library, by the library's frame number.
  std::map<std::int64_t, MediaTime> times_;
  std::int64_t nextPts_ = 0;
  std::mutex lock_;
  bool keyframeRequested_ = true;
};

} // namespace tamberlyn
