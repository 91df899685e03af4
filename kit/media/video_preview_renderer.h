#pragma once
// The device-camera preview: camera packets from the feeding session are decoded on a worker of
// their own, and the newest picture waits in a one-slot mailbox for the window that draws it.
// Nothing queues up: at most a few samples wait for the worker, and when they cannot keep up the
// renderer drops to the next keyframe.
#include "kit/media/video_decoder.h"
#include "kit/media/video_sample_builder.h"
#include "kit/protocol/json.h"
#include "kit/runtime/clock.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace tamberlyn {

class CameraPreviewRenderer final {
public:
  // A camera counts as live this long after its last frame.
  static constexpr Duration liveWindow = std::chrono::milliseconds(1500);
  static constexpr std::size_t defaultQueueLimit = 3;

  explicit CameraPreviewRenderer(const Clock& clock = Clock::system(),
                                 std::size_t queueLimit = defaultQueueLimit);
  ~CameraPreviewRenderer();
  CameraPreviewRenderer(const CameraPreviewRenderer&) = delete;
  CameraPreviewRenderer& operator=(const CameraPreviewRenderer&) = delete;

  // Hands one packet of `source` to the worker. False when the last decode failed (the stream is
  // then flushed and its format forgotten), when no sample could be made, or when the worker fell
  // behind and a keyframe is needed: the caller then asks the device for a keyframe.
  bool enqueue(const VideoPacket& packet, const Uuid& source);
  // Empties the preview when `source` fed it last; another source changes nothing (false).
  bool clear(const Uuid& source);
  // The monotonic time of the last packet handed to the worker; none before and after a clear.
  std::optional<Duration> lastFrame() const;
  // Live while the last frame is younger than `liveWindow`.
  bool isLive() const;
  // The newest decoded picture, if any; it stays until a newer one or a clear replaces it.
  std::shared_ptr<const Picture> picture() const;
  // Runs `onPicture` on the worker with each newly decoded picture (replacing any earlier one;
  // empty to stop). It must not call back into the renderer.
  void setOnPicture(std::function<void(std::shared_ptr<const Picture>)> onPicture);
  // Pictures decoded since the renderer was made.
  std::uint64_t picturesDecoded() const;
  // While paused (the preview is hidden) the worker takes no work; samples wait, up to the limit.
  void setPaused(bool paused);
  // Waits until the worker has nothing left to do, at most `timeout`; true when it is idle.
  bool waitUntilIdle(Duration timeout) const;

private:
  struct Reset {};
  using Job = std::variant<CompressedSample, Reset>;
  void run(std::stop_token stop);
  void pushLocked(Job job);

  const Clock& clock_;
  const std::size_t queueLimit_;
  // Used only by enqueue and clear, which the owner calls from one queue at a time.
  VideoSampleBuilder builder_;
  std::optional<Uuid> sourceID_;
  bool waitingForKeyframe_ = false;

  mutable std::mutex lock_;
  mutable std::condition_variable_any changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool paused_ = false;
  bool failed_ = false;
  std::optional<Duration> lastFrame_;
  std::shared_ptr<const Picture> mailbox_;
  std::uint64_t picturesDecoded_ = 0;
  std::function<void(std::shared_ptr<const Picture>)> onPicture_;
  // Last member: the worker stops and is joined before anything it uses goes away.
  std::jthread worker_;
};

} // namespace tamberlyn
