#pragma once
// One streaming run's capture and encoding: frames of one display from a capture source, paced to
// a frame interval that follows the bit rate, a still picture sharpened by a few re-encodes, and
// the computer's sound. Video work (frames, pacing, refinement, every setter) runs on the video
// queue; sound on the audio queue. Delayed work holds the streamer weakly.
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"
#include "platform/screen_capture_source.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

// The encoder the streamer drives; made anew for every size.
class FrameEncoder {
public:
  virtual ~FrameEncoder() = default;
  virtual void encode(const CapturedFrame& frame, std::int64_t presentationMicros) = 0;
  virtual void requestKeyframe() = 0;
  virtual void setBitRate(std::int64_t bitsPerSecond) = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// Makes an encoder (codec, width, height, bit rate, frames per second, keyframe interval in
// seconds, packet handler); throws std::exception with the reason when it cannot.
using FrameEncoderFactory = std::function<std::unique_ptr<FrameEncoder>(
    VideoCodec, int, int, std::int64_t, int, int, std::function<void(const VideoPacket&)>)>;

// The computer's sound, already encoded (Opus); used on the audio queue.
class SoundCaptureSource {
public:
  virtual ~SoundCaptureSource() = default;
  // False when sound cannot be captured; the stream then goes on without it.
  virtual bool start(std::function<void(const AudioPacket&)> onPacket) = 0;
  virtual void stop() = 0;
};

class CaptureScreenStreamer final : public ScreenStreamer,
                                    public std::enable_shared_from_this<CaptureScreenStreamer> {
public:
  static constexpr std::int64_t maximumPixelsAt120 = 7'720'704; // 3456 × 2234
  static constexpr int refinements = 8;
  static constexpr Duration refineInterval = std::chrono::milliseconds(150);
  static constexpr double pacingTolerance = 0.002;
  static constexpr Duration displayRetryInterval = std::chrono::milliseconds(200);
  static constexpr int displayQueries = 10;
  static constexpr int keyframeIntervalSeconds = 60;

  struct Dependencies {
    std::shared_ptr<Executor> videoQueue;
    std::shared_ptr<Executor> audioQueue;
    std::shared_ptr<ScreenCaptureSource> capture;
    FrameEncoderFactory makeEncoder;
    // Absent: no sound (the login-window role, or no sound service).
    std::shared_ptr<SoundCaptureSource> sound;
    VideoCodec codec = VideoCodec::hevc;
  };

  static std::shared_ptr<CaptureScreenStreamer> create(Dependencies dependencies);

  // ScreenStreamer
  void setCallbacks(Callbacks callbacks) override;
  void start(std::int64_t maxSide, std::optional<DisplayID> display, std::int64_t maxFrameRate,
             bool showsCursor, BitRateAdjuster adjuster,
             std::function<void(std::optional<std::string> error)> completion) override;
  void stop(std::function<void()> completion) override;
  std::int64_t maximumBitRate() const override { return maximumBitRate_.load(); }
  void setBitRate(std::int64_t bitRate) override;
  void setScale(double scale) override;
  void setHolding(bool holding) override;
  void requestKeyframe() override;

  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  // The capture size for a display of `width` × `height` pixels and a longest side of `maximum`
  // (0: no limit), in whole numbers so the long side lands exactly on the maximum.
  static Size captureSize(std::int64_t width, std::int64_t height, std::int64_t maximum);
  static std::int64_t maxFrameRateFor(std::int64_t requested, std::int64_t width,
                                      std::int64_t height);
  static std::int64_t initialBitRate(std::int64_t width, std::int64_t height, std::int64_t fps);
  // The pacing rate a bit rate allows.
  static std::int64_t pacingFrameRate(std::int64_t bitRate, std::int64_t maxFrameRate);

  // Read on the video queue (tests).
  double frameInterval() const { return frameInterval_; }
  std::int64_t bitRate() const { return bitRate_; }
  bool holding() const { return holding_; }
  int refinesLeft() const { return refinesLeft_; }

private:
  explicit CaptureScreenStreamer(Dependencies dependencies);

  void attemptStart(std::shared_ptr<struct StartRequest> request, int query);
  void applyBitRate(std::int64_t rate);
  bool makeEncoder(std::int64_t width, std::int64_t height, std::int64_t rate,
                   std::string* error = nullptr);
  void handleFrame(std::shared_ptr<const CapturedFrame> frame);
  void paceEncode();
  // `refinement`: the same picture again, which paces no later picture (a change on the screen
  // after a still moment goes out at once, not a frame interval after the refinement).
  void encodeLast(bool refinement = false);
  void scheduleRefine();
  double uptime() const;

  // The owner replaces the callbacks, or drops them by stopping, from its own queue while the
  // capture queues call them: calls run under the lock (they only hand work to the owner's
  // queue), so once `stop` returns none reaches a queue the owner may be tearing down.
  template <typename F, typename... A> void invoke(F Callbacks::*member, A&&... arguments) const {
    std::lock_guard lock(callbacksMutex_);
    if (callbacks_.*member)
      (callbacks_.*member)(std::forward<A>(arguments)...);
  }

  Dependencies deps_;
  mutable std::mutex callbacksMutex_;
  Callbacks callbacks_;
  std::atomic<std::int64_t> maximumBitRate_{0};

  // Video queue only.
  bool capturing_ = false;
  bool started_ = false;
  DisplayID displayID_ = 0;
  std::unique_ptr<FrameEncoder> encoder_;
  std::shared_ptr<const CapturedFrame> lastFrame_;
  std::int64_t maxFrameRate_ = 60;
  std::int64_t fullWidth_ = 0;
  std::int64_t fullHeight_ = 0;
  std::int64_t bitRate_ = 0;
  double scale_ = 1.0;
  bool holding_ = false;
  double frameInterval_ = 1.0 / 60;
  double lastEncode_ = 0;
  bool encodedOnce_ = false;
  bool trailingEncodeScheduled_ = false;
  TimerHandle trailingTimer_;
  int refinesLeft_ = 0;
  std::int64_t refineGeneration_ = 0;
  TimerHandle refineTimer_;
  TimerHandle retryTimer_;
};

} // namespace tamberlyn
