#pragma once
// Carries the device's camera into the virtual camera: camera packets are decoded, letterboxed
// into the camera's one format (1280 × 720 NV12), stamped with the host clock and queued on the
// virtual camera's sink stream. All state lives on the feed's own queue; start and stop return at
// once and run on the process's meeting-devices queue, which hands them to the feed's queue.
#include "host/core/services/screen_media.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_letterbox.h"
#include "kit/media/video_sample_builder.h"
#include "kit/runtime/executor.h"
#include "platform/camera_device_system.h"

#include <atomic>
#include <memory>
#include <string_view>

namespace tamberlyn {

class VirtualCameraSinkFeed final : public VirtualCameraFeed,
                                    public std::enable_shared_from_this<VirtualCameraSinkFeed> {
public:
  static constexpr std::string_view queueLabel = "com.vellacourt.tamberlyn.virtualcamera";
  static constexpr std::string_view cameraDeviceUID = "com.vellacourt.tamberlyn.camera";
  static constexpr std::string_view feedStreamName = "Tamberlyn Camera Feed";
  static constexpr std::string_view devicesChangedNotification = "TamberlynCameraDevicesChanged";
  static constexpr int frameWidth = 1280;
  static constexpr int frameHeight = 720;
  static constexpr Duration frameDuration = std::chrono::nanoseconds(1'000'000'000 / 30);
  // Packets waiting for the feed's queue; beyond this the feed drops to the next keyframe.
  static constexpr int maxPendingPackets = 3;

  // `queue` is the feed's own serial queue; `meetingDevices` the process's meeting-devices queue.
  static std::shared_ptr<VirtualCameraSinkFeed> create(std::shared_ptr<Executor> queue,
                                                       std::shared_ptr<Executor> meetingDevices,
                                                       std::shared_ptr<CameraDeviceSystem> devices);

  void start() override;
  void stop() override;
  // True while the feed waits for a keyframe: after a start, until one came; after falling behind,
  // until the next one.
  bool feed(const VideoPacket& packet) override;
  // Installs the device-list listener, once: each change of the system's camera list posts
  // `onDevicesChanged` (the host's "camera devices changed" notice) to `target`.
  void watchDevices(std::shared_ptr<Executor> target, std::function<void()> onDevicesChanged);

  // The sink stream of `device`: the first stream named `feedStreamName`; streams whose name
  // cannot be read are skipped.
  static std::optional<CameraDeviceSystem::ObjectID>
  cameraFeedStreamID(CameraDeviceSystem& devices, CameraDeviceSystem::ObjectID device);

  // Whether the sink stream is running (read from any thread).
  bool isStarted() const { return started_.load(); }

private:
  VirtualCameraSinkFeed(std::shared_ptr<Executor> queue, std::shared_ptr<Executor> meetingDevices,
                        std::shared_ptr<CameraDeviceSystem> devices);
  void startSteps();
  void stopSteps();
  void feedSteps(const VideoPacket& packet);
  void push(const Picture& picture);

  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<Executor> meetingDevices_;
  const std::shared_ptr<CameraDeviceSystem> devices_;
  // On `queue_` only.
  VideoSampleBuilder builder_;
  VideoDecoder decoder_;
  CameraDeviceSystem::ObjectID deviceID_ = 0;
  CameraDeviceSystem::ObjectID streamID_ = 0;
  std::shared_ptr<CameraBufferQueue> bufferQueue_;
  std::unique_ptr<VideoLetterbox> transfer_;
  // Any thread.
  std::atomic<bool> started_{false};
  std::atomic<int> pending_{0};
  std::atomic<bool> dropToKeyframe_{false};
  // Set by a start: what comes before the first keyframe cannot be decoded.
  std::atomic<bool> awaitingKeyframe_{false};
  std::atomic<bool> watching_{false};
  std::shared_ptr<void> devicesListener_;
};

} // namespace tamberlyn
