#pragma once
// The host controller with its real TLS listener on a loopback port, for the benchmarks that
// measure whole sessions; tamberlyn-device's client plays the device.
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

// Runs `work` on `executor` and waits for its result.
template <typename F> auto runOn(Executor& executor, F work) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto future = task.get_future();
  executor.post([&task] { task(); });
  return future.get();
}

// A loopback port that was free a moment ago.
std::uint16_t freePort();

class BenchHost {
public:
  // `adjust` fills more of the setup (a screen streamer...) before the controller is made.
  explicit BenchHost(std::function<void(HostController::Setup&)> adjust = {});
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Pairs `device` by a typed code and waits until the listener takes its key; nothing when
  // pairing failed.
  std::optional<DevicePairing> pairDevice(const DeviceInfo& device);
  std::size_t sessionCount();
  // The user's "send files" to the active session's device.
  void sendFiles(std::vector<std::filesystem::path> urls);

  const std::filesystem::path folder;
  const std::uint16_t port;

private:
  // Lent, never owned by what runs on them: a queue must not be destroyed on its own thread.
  ThreadExecutor mainQueue_{"main"};
  ThreadExecutor networkQueue_{"network"};
  std::shared_ptr<ThreadExecutor> main_{&mainQueue_, [](ThreadExecutor*) {}};
  std::shared_ptr<ThreadExecutor> network_{&networkQueue_, [](ThreadExecutor*) {}};
  std::shared_ptr<HostController> controller_;
};

} // namespace tamberlyn::bench
