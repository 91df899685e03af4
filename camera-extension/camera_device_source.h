#pragma once
// The camera service's device logic: meeting apps start and stop the source stream, the host
// starts and stops the sink stream. While any app streams, a strict 30 Hz timer sends the newest
// host frame while it is under 0.5 s old, else a dark placeholder. While the host feeds, one
// consume request is always outstanding: again at once after a delivery, 10 ms later when nothing
// came. Only the host may start the sink stream.
#include "kit/runtime/executor.h"
#include "kit/runtime/log.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// One NV12 picture, video range: a luma plane of height rows, then interleaved Cb/Cr rows of half
// the height, each row `bytesPerRow` long.
struct CameraImage {
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
  std::vector<std::uint8_t> bytes;

  // Nothing unless the sizes are positive, even and `bytes` holds exactly both planes.
  static std::optional<CameraImage> make(int width, int height, std::vector<std::uint8_t> bytes);
};

// A process that asks to start a stream, as the service's socket saw it.
struct CameraPeer {
  // The code-signing identity of the peer's executable, checked before it gets here.
  std::string signingID;
};

// The sink stream's side toward the host: one consume request at a time.
class CameraFeedClient {
public:
  struct Delivery {
    std::shared_ptr<const CameraImage> image; // none when nothing was queued
    std::uint64_t sequence = 0;
    bool moreBuffers = false;
    bool error = false;
  };
  virtual ~CameraFeedClient() = default;
  // Calls `completion` once, on any thread.
  virtual void consume(std::function<void(Delivery)> completion) = 0;
  // The frame with `sequence` was scheduled for output at `hostTimeNanos`.
  virtual void scheduledOutputChanged(std::uint64_t sequence, std::uint64_t hostTimeNanos) = 0;
};

class CameraDeviceSource : public std::enable_shared_from_this<CameraDeviceSource> {
public:
  static constexpr std::string_view deviceName = "Tamberlyn Camera";
  static constexpr std::string_view deviceUID = "com.vellacourt.tamberlyn.camera";
  static constexpr std::string_view deviceID = "6D1F2A9B-4C7E-4B0A-8E3D-5A2C9F1B7E60";
  static constexpr std::string_view sourceStreamID = "0B8E5C1A-7D3F-4E92-A6B1-3C5D7E9F1A24";
  static constexpr std::string_view sinkStreamID = "C47A9E2D-1B6F-4D83-9A5E-8F2B4D6C0E17";
  static constexpr std::string_view sinkStreamName = "Tamberlyn Camera Feed";
  static constexpr std::string_view hostSigningID = "com.vellacourt.tamberlyn.host";
  static constexpr std::string_view timerQueueLabel = "com.vellacourt.tamberlyn.camera.output";
  static constexpr int width = 1280;
  static constexpr int height = 720;
  static constexpr int sinkQueueSize = 2;
  static constexpr std::uint8_t placeholderLuma = 24;
  static constexpr std::uint8_t placeholderCb = 140;
  static constexpr std::uint8_t placeholderCr = 124;
  static constexpr Duration framePeriod = std::chrono::nanoseconds(1'000'000'000 / 30);
  static constexpr Duration freshness = std::chrono::milliseconds(500);
  static constexpr Duration consumeRetry = std::chrono::milliseconds(10);

  // `send` receives every frame of the source stream with its host time in nanoseconds, on
  // `timerQueue`.
  using Send = std::function<void(std::shared_ptr<const CameraImage>, std::uint64_t hostTimeNanos)>;
  static std::shared_ptr<CameraDeviceSource> create(std::shared_ptr<Executor> timerQueue,
                                                    Send send);

  void startCamera();
  void stopCamera();
  // Whether `peer` may start the sink stream; only the host is.
  static bool authorizedToFeed(const CameraPeer& peer);
  void startFeed(std::shared_ptr<CameraFeedClient> client);
  void stopFeed();

  int cameraClients() const;
  static std::shared_ptr<const CameraImage> placeholder();

private:
  CameraDeviceSource(std::shared_ptr<Executor> timerQueue, Send send)
      : timerQueue_(std::move(timerQueue)), send_(std::move(send)) {}
  void sendFrame();
  void consumeFeed();

  const std::shared_ptr<Executor> timerQueue_;
  const Send send_;
  mutable std::mutex lock_;
  std::shared_ptr<const CameraImage> latestFrame_;
  std::optional<Duration> latestFrameTime_;
  int cameraClients_ = 0;
  std::shared_ptr<CameraFeedClient> feedClient_;
  bool feedRunning_ = false;
  TimerHandle timer_;
  TimerHandle retry_; // under lock_
};

} // namespace tamberlyn
