#pragma once
// One connection to the camera service, as the host and meeting apps hold it. Requests (the
// device list, stream start and stop) wait for their answer up to a deadline; frames, credits and
// device changes arrive on the connection's own reading thread through the handlers.
#include "camera-extension/camera_ipc.h"
#include "kit/runtime/clock.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tamberlyn {

class CameraServiceClient {
public:
  struct Handlers {
    std::function<void(CameraFrameMessage)> onSourceFrame;
    std::function<void(std::uint32_t count)> onSinkCredit;
    std::function<void()> onDevicesChanged;
    // The service went away or broke the protocol; no handler runs afterwards.
    std::function<void()> onClosed;
  };

  // Connects and exchanges hellos; nothing when no service answers in time.
  static std::unique_ptr<CameraServiceClient> connect(const std::filesystem::path& socket,
                                                      Handlers handlers,
                                                      Duration deadline = std::chrono::seconds(2));
  ~CameraServiceClient();
  CameraServiceClient(const CameraServiceClient&) = delete;
  CameraServiceClient& operator=(const CameraServiceClient&) = delete;

  std::optional<std::vector<CameraDeviceInfo>> listDevices();
  // The loopback video device the service writes to ("" for none); nothing when it did not
  // answer.
  std::optional<std::string> loopbackDevice();
  // The stream's state after the request; nothing when the service did not answer.
  std::optional<CameraStreamStatus> startStream(std::uint32_t object);
  std::optional<CameraStreamStatus> stopStream(std::uint32_t object);
  // Sends one encoded message (a sink frame); false when the connection is gone.
  bool send(const std::vector<std::uint8_t>& message);
  bool isOpen() const;

private:
  CameraServiceClient(int fd, Handlers handlers, Duration deadline);
  std::optional<CameraMessage> request(const std::vector<std::uint8_t>& message,
                                       CameraMessageType answer);
  std::optional<CameraStreamStatus> streamRequest(CameraMessageType type, std::uint32_t object);
  void readLoop();
  void dispatch(CameraMessage message);

  const int fd_;
  const Handlers handlers_;
  const Duration deadline_;
  std::mutex requestLock_; // one request at a time
  std::mutex writeLock_;
  mutable std::mutex lock_;
  std::condition_variable answered_;
  bool open_ = true;
  bool greeted_ = false;
  std::optional<CameraMessageType> awaited_;
  std::optional<CameraMessage> answer_;
  std::thread reader_;
};

} // namespace tamberlyn
