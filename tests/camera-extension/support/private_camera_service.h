#pragma once
// A camera service on a queue of its own, listening on a socket in a test's private folder, for
// the tests that talk to it as the host or a meeting app would.
#include "camera-extension/camera_service.h"
#include "camera-extension/timerfd_executor.h"
#include "tests/support/waiting.h"

#include <gtest/gtest.h>

namespace tamberlyn::testing {

class PrivateCameraService {
public:
  explicit PrivateCameraService(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~PrivateCameraService() { stop(); }
  PrivateCameraService(const PrivateCameraService&) = delete;
  PrivateCameraService& operator=(const PrivateCameraService&) = delete;

  // Listens; a feeder must run `host`, this test program unless said; `adjust` changes the rest
  // of the setup.
  void start(std::filesystem::path host = std::filesystem::read_symlink("/proc/self/exe"),
             const std::function<void(CameraService::Setup&)>& adjust = {}) {
    CameraService::Setup setup = this->setup();
    if (adjust)
      adjust(setup);
    setup.feedPolicy.uid = ::geteuid();
    setup.feedPolicy.hostExecutables = {std::move(host)};
    service_ = runOn(queue_, [&] {
      std::string problem;
      auto started = CameraService::start(setup, problem);
      EXPECT_TRUE(started) << problem;
      return started;
    });
  }
  void stop() {
    if (service_)
      runOn(queue_, [this] { service_->stop(); });
    service_.reset();
  }

  // A setup for another service on the same queue and socket.
  CameraService::Setup setup() {
    CameraService::Setup setup;
    setup.queue = &queue_;
    setup.timerQueue = std::make_shared<TimerfdExecutor>(queue_);
    setup.socketPath = socket_;
    return setup;
  }
  ThreadExecutor& queue() { return queue_; }

private:
  const std::filesystem::path socket_;
  ThreadExecutor queue_{"camera service"};
  std::shared_ptr<CameraService> service_;
};

} // namespace tamberlyn::testing
