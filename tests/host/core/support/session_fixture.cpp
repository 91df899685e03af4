/*
 * Connects a real host session and a simulated device through an in-memory stream pair and runs
 * the simulated scheduler until the device holds the session's challenge. The free functions build
 * the pair from what the caller passes and hand both ends over, while the fixture keeps them as
 * members with their queues and fakes. Both set the event handler first, then start the session,
 * then the device, and only then run the queues.
 */
#include "tests/host/core/support/session_fixture.h"

namespace tamberlyn::testing {

OpenedSession openSession(SimScheduler& sim, const std::shared_ptr<Executor>& network,
                          const std::shared_ptr<Executor>& input,
                          const HostSession::Context& context, const HostSessionServices& services,
                          std::function<void(HostSession::Event)> onEvent) {
  auto ends = MemoryStream::makePair(network, sim.makeQueue("device"));
  OpenedSession opened{
      HostSession::create(network, FramedConnection::create(ends.first), input, context, services),
      std::make_unique<DeviceSimulator>(ends.second)};
  if (onEvent)
    opened.session->onEvent = std::move(onEvent);
  opened.session->start();
  opened.device->start();
  sim.runUntilIdle();
  // EXPECT, not ASSERT: a fatal assertion does a bare return, which won't compile in a function
  // that returns a value.
  EXPECT_TRUE(opened.device->hasChallenge());
  return opened;
}

OpenedSession openSession(SimScheduler& sim, const HostSession::Context& context,
                          const HostSessionServices& services,
                          std::function<void(HostSession::Event)> onEvent) {
  return openSession(sim, sim.makeQueue("network"), sim.makeQueue("input"), context, services,
                     std::move(onEvent));
}

SessionFixture::SessionFixture() {
  auto ends = MemoryStream::makePair(net, deviceQueue);
  hostEnd = ends.first;
  deviceEnd = ends.second;
  device = std::make_unique<DeviceSimulator>(deviceEnd);
  context.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Studio computer", "1.4",
                                  "Workstation1,1"};
  // Trusting `paired` here is what lets startActiveSession() authenticate with the same id and
  // secret.
  context.trustedSecrets.emplace(paired.id, paired.secret);
  services.injector = injector;
  services.cameraRenderer = renderer;
  services.loginAccess = loginAccess;
  services.virtualDevices = virtualDevices;
  services.permissions = permissions;
  services.makeStreamer = streamers.factory();
  services.makeScreenSharingClient = screenSharing.factory();
  services.mainQueue = mainQueue;
}

SessionFixture::~SessionFixture() {
  // Queued work holding the session goes with the scheduler; drop what refers to the fixture.
  if (session)
    session->onEvent = nullptr;
}

void SessionFixture::startSession() {
  session =
      HostSession::create(net, FramedConnection::create(hostEnd), inputQueue, context, services);
  // The flag is read only here, so a test that wants no handler has to clear it before the start.
  if (listenForEvents)
    session->onEvent = [this](HostSession::Event event) { events.push_back(std::move(event)); };
  session->start();
  device->start();
  run();
  ASSERT_TRUE(device->hasChallenge());
}

void SessionFixture::startActiveSession() {
  startSession();
  device->connectSession(paired.id, paired.secret);
  run();
  ASSERT_TRUE(session->authenticatedHello());
}

} // namespace tamberlyn::testing
