/*
 * Builds a host controller on two queues the fixture owns, waits until its listener has a port,
 * and then lets the caller's thread drive it. Controller calls go through `runOn` to the main
 * queue and the port is read on the network queue, so callers block until the work is done. For
 * that reason these methods must be called from a thread other than those queues' own.
 */
#include "bench/support/bench_host.h"

#include "kit/transport/tls_psk_acceptor.h"
#include "platform/sim/recording_advertiser.h"

#include <thread>

namespace tamberlyn::bench {

using namespace std::chrono_literals;

BenchHost::BenchHost(std::function<void(HostController::Setup&)> adjust)
    : folder(std::filesystem::temp_directory_path() / ("bench-host-" + Uuid::random().text())) {
  HostController::Setup setup;
  setup.mainQueue = main_;
  setup.networkQueue = network_;
  setup.makeInputQueue = [] { return std::make_shared<ThreadExecutor>("input"); };
  setup.identity = HostIdentity{"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Bench host", "1", "m"};
  setup.stores.mode = HostTrustMode::localDevelopment;
  setup.stores.file = std::make_shared<TrustedDeviceFileStore>(folder / "trusted-devices.json");
  setup.listenerBackend = std::make_shared<TlsDeviceListenerBackend>(
      *network_, TlsPskAcceptor::Options{.address = "127.0.0.1"});
  setup.advertiser = std::make_shared<RecordingAdvertiser>();
  // Port 0: the system picks a free port, which no other program can take first.
  setup.port = std::uint16_t{0};
  // Runs after the defaults are in place, so it can replace them as well as add to them.
  if (adjust)
    adjust(setup);
  controller_ = runOn(*main_, [&] { return HostController::create(std::move(setup)); });
  const auto deadline = std::chrono::steady_clock::now() + waitDeadline;
  // Zero stands for "not bound yet". If the deadline passes first, `port` stays 0 and construction
  // still completes.
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    port = runOn(*network_, [&] { return controller_->listener().boundPort().value_or(0); });
    if (port == 0)
      std::this_thread::sleep_for(10ms); // polling a condition, bounded by the deadline
  }
}

BenchHost::~BenchHost() {
  runOn(*main_, [&] {
    // Dropped on the main queue, where it was created, while both queues still run.
    controller_.reset();
    return 0;
  });
}

std::optional<DevicePairing> BenchHost::pairDevice(const DeviceInfo& device) {
  const auto code = runOn(*main_, [&] {
    controller_->paired().startPairing();
    return controller_->paired().invitation.get()->manualCode();
  });
  std::optional<DevicePairing> pairing;
  {
    // The client is declared after the loop it uses, so it is destroyed first.
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", port}, device);
    pairing = client.pair(code, 5s).second;
  }
  return pairing;
}

std::size_t BenchHost::sessionCount() {
  return runOn(*main_, [&] { return controller_->sessionCount(); });
}

void BenchHost::sendFiles(std::vector<std::filesystem::path> urls) {
  runOn(*main_, [&] {
    controller_->sendFiles(std::move(urls));
    return 0;
  });
}

} // namespace tamberlyn::bench
