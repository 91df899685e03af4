#pragma once
// The host controller with its real TLS listener on a loopback port, for the benchmarks that
// measure whole sessions; tamberlyn-device's client plays the device.
#include "bench/support/waiting.h"
#include "host/core/host_controller.h"
#include "kit/runtime/asio_executor.h"
#include "tools/tamberlyn-device/device_client.h"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn::bench {

class BenchHost {
public:
  // `adjust` fills more of the setup (a screen streamer...) before the controller is made.
  explicit BenchHost(std::function<void(HostController::Setup&)> adjust = {});
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Pairs `device` by a typed code; nothing when pairing failed. The listener has the device's
  // key before the device hears it is paired.
  std::optional<DevicePairing> pairDevice(const DeviceInfo& device);
  std::size_t sessionCount();
  // The user's "send files" to the active session's device.
  void sendFiles(std::vector<std::filesystem::path> urls);

  const std::filesystem::path folder;
  // The port the listener got from the system, once it listens.
  std::uint16_t port = 0;

private:
  // Removes the folder after the queues below have stopped: work still queued on them when the
  // controller goes can write the trusted devices' file once more.
  struct FolderRemover {
    const std::filesystem::path& folder;
    ~FolderRemover() {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
    }
  } folderRemover_{folder};
  // Lent, never owned by what runs on them: a queue must not be destroyed on its own thread.
  ThreadExecutor mainQueue_{"main"};
  ThreadExecutor networkQueue_{"network"};
  std::shared_ptr<ThreadExecutor> main_{&mainQueue_, [](ThreadExecutor*) {}};
  std::shared_ptr<ThreadExecutor> network_{&networkQueue_, [](ThreadExecutor*) {}};
  std::shared_ptr<HostController> controller_;
};

} // namespace tamberlyn::bench
