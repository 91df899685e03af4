#pragma once
// The camera service: the device logic behind a Unix socket. Meeting apps connect, list the
// device and start its source stream to receive frames; the host starts the sink stream and sends
// frames, each against a credit the service hands back once it took the frame. Sockets, the
// device logic and the frame timer share one queue.
#include "camera-extension/camera_device_source.h"
#include "camera-extension/camera_ipc.h"
#include "camera-extension/camera_peer_check.h"
#include "kit/runtime/asio_executor.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tamberlyn {

class CameraService : public std::enable_shared_from_this<CameraService> {
public:
  static constexpr std::uint32_t sourceStreamObject = 2;
  static constexpr std::uint32_t sinkStreamObject = 3;
  // Source frames waiting for a slow reader; newer ones are dropped for it meanwhile.
  static constexpr std::size_t maxQueuedFrames = 2;

  struct Setup {
    // Runs the sockets and the device logic; must outlive the service.
    AsioExecutor* queue = nullptr;
    // The frame timer's queue, serving the same thread as `queue`.
    std::shared_ptr<Executor> timerQueue;
    std::filesystem::path socketPath;
    CameraFeedPolicy feedPolicy;
    // Each frame served to meeting apps, on `queue` (a loopback camera device writes it too).
    std::function<void(const CameraImage&)> onFrameServed;
    // Whether frames are served with no app streaming from the socket: a loopback camera device's
    // readers never connect here, yet must see the placeholder or the host's frames.
    bool serveWithoutClients = false;
    // The loopback video device frames are written to now (empty: none), for the status answer.
    std::function<std::string()> loopbackDevice;
  };

  // Makes the socket's folder (0700) and listens; nothing, with `problem` said, when it cannot.
  static std::shared_ptr<CameraService> start(Setup setup, std::string& problem);
  // Closes the socket and every connection; on the queue.
  void stop();

  // Makes `folder` for the socket, or accepts it when it is a folder of ours that nobody else may
  // enter (a mode that lets others in is narrowed to 0700).
  static bool prepareFolder(const std::filesystem::path& folder, std::string& problem);

  static std::vector<CameraDeviceInfo> devices();

  class Connection;

private:
  explicit CameraService(Setup setup);
  void accept();
  void serve(const std::shared_ptr<const CameraImage>& image, std::uint64_t hostTimeNanos);
  void handle(const std::shared_ptr<Connection>& connection, CameraMessage message);
  void startStream(const std::shared_ptr<Connection>& connection, std::uint32_t object);
  void stopStream(const std::shared_ptr<Connection>& connection, std::uint32_t object);
  void closed(const std::shared_ptr<Connection>& connection);

  Setup setup_;
  std::shared_ptr<CameraDeviceSource> source_;
  struct Listener;
  std::shared_ptr<Listener> listener_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<Connection> feeder_;
  std::uint64_t servedSequence_ = 0;
};

} // namespace tamberlyn
