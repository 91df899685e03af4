/*
 * Runs a complete host inside the test process. The constructor fills a setup, lets the test
 * adjust it, creates the controller on the main queue and waits until the listener on the network
 * queue is bound. After that the controller is reached by handing work to the queue that owns the
 * state: pairing and session state on main, the listener on network. Tests tell that a pairing
 * change has reached the listener by the number of keys it holds open.
 */
#include "tests/e2e/support/loopback_host.h"

#include "tests/platform/support/x_server.h"

#include <cstdio>
#include <sys/wait.h>

namespace tamberlyn::testing {

using namespace std::chrono_literals;

LoopbackHost::LoopbackHost(std::function<void(HostController::Setup&)> adjust)
    : folder(std::filesystem::temp_directory_path() / ("tamberlyn-e2e-" + Uuid::random().text())) {
  std::filesystem::create_directories(folder);
  HostController::Setup setup;
  setup.mainQueue = main;
  setup.networkQueue = network;
  // Each call makes a new executor that its users own, unlike the main and network queues, which
  // are only lent.
  setup.makeInputQueue = [] { return std::make_shared<ThreadExecutor>("input"); };
  setup.identity =
      HostIdentity{"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Test host", "7.1", "Desktop1,1"};
  setup.stores.mode = HostTrustMode::localDevelopment;
  setup.stores.file = std::make_shared<TrustedDeviceFileStore>(folder / "trusted-devices.json");
  TlsPskAcceptor::Options options;
  options.address = "127.0.0.1";
  options.handshakeTimeout = 2s;
  setup.listenerBackend = std::make_shared<TlsDeviceListenerBackend>(*network, options);
  setup.advertiser = advertiser;
  // The listener picks a free port itself and keeps it across key changes: a port found free
  // and released first could be taken by another test running in parallel.
  setup.port = 0;
  // Runs after the defaults are in place, so a test can replace them as well as add to them.
  if (adjust)
    adjust(setup);
  controller = onMain([&] { return HostController::create(std::move(setup)); });
  // With no device paired and no invitation open the listener holds one key.
  waitForKeys(1);
  port = runOn(*network, [&] { return controller->listener().boundPort().value_or(0); });
}

LoopbackHost::~LoopbackHost() {
  // The controller was created on the main queue and has to end there too, while both queues still
  // run.
  onMain([&] {
    controller.reset();
    return 0;
  });
  // The listener's stop, posted by the controller's end, runs before the network queue goes.
  runOn(*network, [] { return 0; });
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

bool LoopbackHost::waitForKeys(std::size_t count) {
  return eventually([&] {
    return runOn(*network, [&] {
      auto& listener = controller->listener();
      return listener.boundPort().has_value() && listener.openKeys() &&
             listener.openKeys()->size() == count;
    });
  });
}

std::string LoopbackHost::openInvitation(bool link) {
  auto text = onMain([&] {
    controller->paired().startPairing();
    auto invitation = *controller->paired().invitation.get();
    return link ? invitation.url() : invitation.manualCode();
  });
  // Two keys for each paired device and two for the invitation: 2 with nothing paired, 4 with one
  // device.
  waitForKeys(pairedCount() * 2 + 2);
  return text;
}

// The random id makes each call a different device, even under the same name.
DeviceClient LoopbackHost::client(MainLoop& loop, std::string name) const {
  return DeviceClient(loop, {"127.0.0.1", port},
                      DeviceInfo{Uuid::random().text(), std::move(name), "Tablet7,1", "1.0"});
}

std::optional<DevicePairing> LoopbackHost::pairDevice(MainLoop& loop, const std::string& name) {
  // Read before pairing, because the new device raises the count; the first one is awaited as (0 +
  // 1) * 2 = 2 keys.
  const auto before = pairedCount();
  auto device = client(loop, name);
  auto pairing = device.pair(openInvitation(false), 5s).second;
  if (!pairing || !waitForKeys((before + 1) * 2))
    return std::nullopt;
  return pairing;
}

std::size_t LoopbackHost::pairedCount() {
  return onMain([&] { return controller->paired().trustedDevices.get().size(); });
}

bool LoopbackHost::hasActiveSession() {
  return onMain([&] { return controller->activeSession.get().has_value(); });
}

CommandRun runCommand(const std::string& commandLine) {
  // With exec the shell becomes the command, so the deadline hits the command itself and not a
  // shell waiting for it.
  const auto result = test::runProcess({"/bin/sh", "-c", "exec " + commandLine + " 2>&1"}, "", true,
                                       commandDeadline);
  if (result.status < 0)
    ADD_FAILURE() << "still running after " << commandDeadline.count() << " s: " << commandLine;
  return {result.status, result.output};
}

} // namespace tamberlyn::testing
