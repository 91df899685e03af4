#pragma once
// The system's camera devices as the camera service offers them over its socket. Connects when
// first asked and again after the service went away; the sink stream's queue sends each frame
// against a credit of the service, so at most its queue size travel at once. While someone watches
// the devices and no connection stands, the socket is tried with a bounded back-off, so a service
// that starts late or comes back is said as a change too.
#include "camera-extension/camera_service_client.h"
#include "platform/camera_device_system.h"

#include <filesystem>
#include <mutex>
#include <thread>

namespace tamberlyn {

class CameraServiceDevices final : public CameraDeviceSystem {
public:
  // The back-off between tries of an absent service: from the first to the last, doubling.
  static constexpr Duration firstRetry = std::chrono::milliseconds(100);
  static constexpr Duration lastRetry = std::chrono::seconds(2);

  explicit CameraServiceDevices(std::filesystem::path socket,
                                Duration deadline = std::chrono::seconds(1));
  ~CameraServiceDevices() override;

  // Whether the service answers now (connecting when needed).
  bool answers();
  // The loopback video device the service writes to now ("" for none); nothing when no service
  // answers.
  std::optional<std::string> loopbackDevice();

  std::optional<ObjectID> deviceWithUID(const std::string& uid) override;
  std::optional<std::vector<ObjectID>> streams(ObjectID device) override;
  std::optional<std::string> streamName(ObjectID stream) override;
  std::shared_ptr<CameraBufferQueue> copyBufferQueue(ObjectID device, ObjectID stream) override;
  bool startStream(ObjectID device, ObjectID stream) override;
  void stopStream(ObjectID device, ObjectID stream) override;
  // Runs on the connection's thread when the service says its devices changed or goes away, and
  // on the watcher's when a service answers where none was connected.
  std::shared_ptr<void> watchDevices(std::function<void()> onChange) override;

  class SinkQueue;

private:
  struct Shared;
  std::shared_ptr<CameraServiceClient> connection();
  std::optional<CameraStreamInfo> stream(ObjectID object);
  static void watch(const std::shared_ptr<Shared>& shared, const std::filesystem::path& socket);

  const std::filesystem::path socket_;
  const Duration deadline_;
  const std::shared_ptr<Shared> shared_;
  std::mutex lock_;
  std::shared_ptr<CameraServiceClient> client_;
  std::vector<CameraDeviceInfo> devices_;
  std::thread watcher_; // under lock_
};

} // namespace tamberlyn
