#pragma once
// The host controller with its real TLS listener on a loopback port, on queues of its own, for
// the end-to-end tests; tamberlyn-device's client plays the device.
#include "host/core/host_controller.h"
#include "kit/runtime/asio_executor.h"
#include "platform/sim/recording_advertiser.h"
#include "tests/support/waiting.h"
#include "tools/tamberlyn-device/device_client.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tamberlyn::testing {

// What a command printed (standard output and error together) and its exit status (-1 when it
// did not exit normally or could not be started).
struct CommandRun {
  int status = -1;
  std::string output;
};

// How long a command may run before it is killed and the test fails.
inline constexpr std::chrono::seconds commandDeadline{120};

// Runs `commandLine` through the shell and waits for it, at most `commandDeadline`.
CommandRun runCommand(const std::string& commandLine);

class LoopbackHost {
public:
  // `adjust` fills more of the setup (services, downloads folder...) before the controller is
  // made and started.
  explicit LoopbackHost(std::function<void(HostController::Setup&)> adjust = {});
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // The listener is up with this many keys.
  bool waitForKeys(std::size_t count);
  // Opens a pairing invitation and returns its link or its typed code.
  std::string openInvitation(bool link);
  DeviceClient client(MainLoop& loop, std::string name) const;
  // Pairs a new device by code; nothing when that failed.
  std::optional<DevicePairing> pairDevice(MainLoop& loop, const std::string& name);
  std::size_t pairedCount();
  bool hasActiveSession();

  template <typename F> auto onMain(F work) { return runOn(*main, std::move(work)); }

  const std::filesystem::path folder;
  // The port the listener bound, read back once it is up (0 when it never came up).
  std::uint16_t port = 0;
  // The host owns the queues and lends them: the sessions they run must never hold the last
  // reference, or a queue would be destroyed on its own thread.
  ThreadExecutor mainQueue{"main"};
  ThreadExecutor networkQueue{"com.vellacourt.tamberlyn.host.network"};
  const std::shared_ptr<ThreadExecutor> main{&mainQueue, [](ThreadExecutor*) {}};
  const std::shared_ptr<ThreadExecutor> network{&networkQueue, [](ThreadExecutor*) {}};
  const std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
  std::shared_ptr<HostController> controller;
};

} // namespace tamberlyn::testing
