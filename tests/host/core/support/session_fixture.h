#pragma once
// One real HostSession over an in-memory stream pair on SimScheduler, a DeviceSimulator at the
// other end, and recording stand-ins for the services a session uses.
#include "host/core/host_session.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "tests/host/core/support/device_simulator.h"
#include "tests/host/core/support/fake_host_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tamberlyn::testing {

// A paired device the host knows.
struct PairedDevice {
  std::string id = "5C1D2B7E-0A4F-4E9B-8C3D-6F7A8B9C0D1E";
  SecretBytes secret{Bytes(32, 0x5A)};
};

// A session on a connection of its own and the device at its other end, both started and run
// until the device has the challenge. The device goes first when it ends, as on a real link.
struct OpenedSession {
  std::shared_ptr<HostSession> session;
  std::unique_ptr<DeviceSimulator> device;
};

// Opens a session on `network` and `input` of `sim`, the device on a queue of its own; its events
// go to `onEvent` when given (drop it before what it refers to goes).
OpenedSession openSession(SimScheduler& sim, const std::shared_ptr<Executor>& network,
                          const std::shared_ptr<Executor>& input,
                          const HostSession::Context& context, const HostSessionServices& services,
                          std::function<void(HostSession::Event)> onEvent = {});
// The same on a scheduler of its own's fresh queues.
OpenedSession openSession(SimScheduler& sim, const HostSession::Context& context,
                          const HostSessionServices& services,
                          std::function<void(HostSession::Event)> onEvent = {});

class SessionFixture : public ::testing::Test {
public:
  SessionFixture();
  ~SessionFixture() override;

  // Builds the session from `context` and `services` (change them first), starts both ends and
  // runs until the device has the challenge.
  void startSession();
  void run() { sim.runUntilIdle(); }
  // Starts, then connects `paired` with a session intent.
  void startActiveSession();

  template <typename Case> std::vector<Case> eventsOf() const {
    std::vector<Case> found;
    for (const auto& e : events)
      if (const auto* c = std::get_if<Case>(&e.value))
        found.push_back(*c);
    return found;
  }
  std::size_t endedCount() const { return eventsOf<HostSession::Event::Ended>().size(); }

  SimScheduler sim;
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<Executor> deviceQueue = sim.makeQueue("device");
  std::shared_ptr<Executor> inputQueue = sim.makeQueue("input");
  std::shared_ptr<Executor> mainQueue = sim.makeQueue("main");
  std::shared_ptr<MemoryStream> hostEnd;
  std::shared_ptr<MemoryStream> deviceEnd;
  PairedDevice paired;
  HostSession::Context context;
  HostSessionServices services;
  std::shared_ptr<fakes::FakeInputInjector> injector = std::make_shared<fakes::FakeInputInjector>();
  std::shared_ptr<fakes::FakeCameraRenderer> renderer =
      std::make_shared<fakes::FakeCameraRenderer>();
  std::shared_ptr<fakes::FakeLoginAccessService> loginAccess =
      std::make_shared<fakes::FakeLoginAccessService>();
  std::shared_ptr<fakes::FakeVirtualDeviceInstaller> virtualDevices =
      std::make_shared<fakes::FakeVirtualDeviceInstaller>();
  // Every streaming run gets a fake streamer; the last one made is the current one.
  fakes::FakeScreenStreamerFactory streamers;
  fakes::FakeScreenSharingClientFactory screenSharing;
  std::shared_ptr<SimPrivacyPermissions> permissions = std::make_shared<SimPrivacyPermissions>();
  bool listenForEvents = true;
  std::vector<HostSession::Event> events;
  std::shared_ptr<HostSession> session;
  std::unique_ptr<DeviceSimulator> device;
};

} // namespace tamberlyn::testing
