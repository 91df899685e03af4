// The host controller with its real TLS listener on loopback, and tamberlyn-device's client as
// the device: pairing by code and by link, sessions, displacement, forgetting, a wrong key, quit.
#include "host/core/host_controller.h"
#include "kit/runtime/asio_executor.h"
#include "platform/sim/recording_advertiser.h"
#include "tools/tamberlyn-device/device_client.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

template <typename F> auto runOn(Executor& queue, F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto future = task.get_future();
  queue.post([&task] { task(); });
  if (future.wait_for(5s) != std::future_status::ready)
    throw std::runtime_error("queue did not answer");
  return future.get();
}

// A port that was free a moment ago, so restarts keep one port as the real host does.
std::uint16_t freePort() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

template <typename Predicate> bool eventually(Predicate predicate, Duration limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(10ms); // polling a condition, bounded by the deadline
  }
  return predicate();
}

class HostDeviceTest : public ::testing::Test {
protected:
  HostDeviceTest() {
    std::filesystem::create_directories(folder);
    HostController::Setup setup;
    setup.mainQueue = main;
    setup.networkQueue = network;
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
    setup.port = port;
    controller = runOn(*main, [&] { return HostController::create(std::move(setup)); });
    EXPECT_TRUE(waitForKeys(1));
  }

  ~HostDeviceTest() override {
    runOn(*main, [&] {
      controller.reset();
      return 0;
    });
    std::filesystem::remove_all(folder);
  }

  // The listener is up with this many keys.
  bool waitForKeys(std::size_t count) {
    return eventually([&] {
      return runOn(*network, [&] {
        auto& listener = controller->listener();
        return listener.boundPort().has_value() && listener.openKeys() &&
               listener.openKeys()->size() == count;
      });
    });
  }

  std::string openInvitation(bool link) {
    auto text = runOn(*main, [&] {
      controller->paired().startPairing();
      auto invitation = *controller->paired().invitation.get();
      return link ? invitation.url() : invitation.manualCode();
    });
    const auto devices = runOn(*main, [&] { return controller->paired().trustedDevices.get(); });
    EXPECT_TRUE(waitForKeys(devices.size() * 2 + 2));
    return text;
  }

  DeviceClient client(MainLoop& loop, std::string name) {
    return DeviceClient(loop, {"127.0.0.1", port},
                        DeviceInfo{Uuid::random().text(), std::move(name), "Tablet7,1", "1.0"});
  }

  std::size_t pairedCount() {
    return runOn(*main, [&] { return controller->paired().trustedDevices.get().size(); });
  }

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tamberlyn-e2e-" + Uuid::random().text());
  const std::uint16_t port = freePort();
  // The fixture owns the queues and lends them: the sessions they run must never hold the last
  // reference, or a queue would be destroyed on its own thread.
  ThreadExecutor mainQueue{"main"};
  ThreadExecutor networkQueue{"com.vellacourt.tamberlyn.host.network"};
  std::shared_ptr<ThreadExecutor> main{&mainQueue, [](ThreadExecutor*) {}};
  std::shared_ptr<ThreadExecutor> network{&networkQueue, [](ThreadExecutor*) {}};
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
  std::shared_ptr<HostController> controller;
};

TEST_F(HostDeviceTest, PairsByCodeThenConnectsAndIsAdvertised) {
  ASSERT_EQ(advertiser->current().size(), 1u);
  EXPECT_EQ(advertiser->current()[0].port, port);
  EXPECT_EQ(runOn(*main, [&] { return controller->listenerStatus.get(); }),
            "Ready for your iPhone, iPad and Mac");

  const auto code = openInvitation(false);
  MainLoop loop;
  auto device = client(loop, "Kitchen tablet");
  auto [paired, pairing] = device.pair(code, 5s);
  ASSERT_TRUE(paired.ok) << paired.summary;
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->hostID, "6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(pairedCount(), 1u);
  EXPECT_FALSE(runOn(*main, [&] { return controller->paired().invitation.get().has_value(); }));
  ASSERT_TRUE(waitForKeys(2)); // the device's two keys, the invitation's gone

  auto session = device.connect(*pairing, 200ms, 5s);
  ASSERT_TRUE(session.ok) << session.summary;
  auto has = [&](std::string_view name) {
    return std::find(session.controlMessages.begin(), session.controlMessages.end(), name) !=
           session.controlMessages.end();
  };
  EXPECT_TRUE(has("welcome"));
  EXPECT_TRUE(has("hostStatus"));
  EXPECT_GE(session.framesByType[FrameType::control], 3);
}

TEST_F(HostDeviceTest, PairsByLinkAndASecondDeviceDisplacesTheFirst) {
  MainLoop loop;
  auto first = client(loop, "First");
  auto firstPairing = first.pair(openInvitation(true), 5s).second;
  ASSERT_TRUE(firstPairing);
  auto second = client(loop, "Second");
  auto secondPairing = second.pair(openInvitation(false), 5s).second;
  ASSERT_TRUE(secondPairing);
  EXPECT_EQ(pairedCount(), 2u);
  ASSERT_TRUE(waitForKeys(4));

  std::promise<DeviceClient::Result> firstResult;
  std::thread firstThread([&] {
    MainLoop own;
    auto device = client(own, "First");
    firstResult.set_value(device.connect(*firstPairing, 10s, 5s));
  });
  ASSERT_TRUE(eventually(
      [&] { return runOn(*main, [&] { return controller->activeSession.get().has_value(); }); }));
  auto secondResult = second.connect(*secondPairing, 300ms, 5s);
  firstThread.join();
  auto displaced = firstResult.get_future().get();
  EXPECT_TRUE(secondResult.ok) << secondResult.summary;
  ASSERT_TRUE(displaced.error);
  EXPECT_EQ(displaced.error->code, SessionError::Code::busy);
  EXPECT_EQ(displaced.error->message, "Another device connected to this Mac.");
}

TEST_F(HostDeviceTest, ForgettingRemovesTheDeviceAndAWrongKeyGetsNowhere) {
  MainLoop loop;
  auto device = client(loop, "Tablet");
  auto pairing = device.pair(openInvitation(false), 5s).second;
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(waitForKeys(2));

  DevicePairing stranger = *pairing;
  stranger.secret = SecretBytes(Bytes(32, 0x33));
  auto refused = device.connect(stranger, 0s, 3s);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.controlMessages.empty()); // TLS refused it: no session ever spoke
  EXPECT_EQ(runOn(*main, [&] { return controller->sessionCount(); }), 0u);

  auto forgotten = device.forget(*pairing, 5s);
  EXPECT_TRUE(forgotten.ok) << forgotten.summary << " " << forgotten.controlMessages.size();
  EXPECT_EQ(pairedCount(), 0u);
  ASSERT_TRUE(waitForKeys(1));
  auto after = device.connect(*pairing, 0s, 3s);
  EXPECT_FALSE(after.ok);
}

TEST_F(HostDeviceTest, QuitTellsTheDeviceAndFinishesQuickly) {
  MainLoop loop;
  auto device = client(loop, "Tablet");
  auto pairing = device.pair(openInvitation(false), 5s).second;
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(waitForKeys(2));

  std::promise<DeviceClient::Result> result;
  std::thread deviceThread([&] {
    MainLoop own;
    auto connected = client(own, "Tablet");
    result.set_value(connected.connect(*pairing, 10s, 5s));
  });
  ASSERT_TRUE(eventually(
      [&] { return runOn(*main, [&] { return controller->activeSession.get().has_value(); }); }));
  std::promise<void> quitDone;
  const auto started = std::chrono::steady_clock::now();
  runOn(*main, [&] {
    controller->applicationWillTerminate([&] { quitDone.set_value(); });
    return 0;
  });
  ASSERT_EQ(quitDone.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  deviceThread.join();
  auto ended = result.get_future().get();
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->code, SessionError::Code::busy);
  EXPECT_EQ(ended.error->message, "The Mac ended the session.");
}

// The command a person types, with its own pairing file.
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun runTool(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string(TAMBERLYN_DEVICE_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return run;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(HostDeviceTest, TheDeviceCommandPairsConnectsAndForgets) {
  const auto state = folder / "device" / "pairing.json";
  const std::string common =
      "--port " + std::to_string(port) + " --state '" + state.string() + "' --timeout 5";
  EXPECT_EQ(runTool("connect " + common).status, 1); // not paired yet
  const auto code = openInvitation(false);
  auto paired = runTool("pair --code " + code + " --name 'Desk tablet' " + common);
  ASSERT_EQ(paired.status, 0) << paired.output;
  EXPECT_TRUE(std::filesystem::exists(state));
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
  ASSERT_TRUE(waitForKeys(2));

  auto connected = runTool("connect --seconds 0 " + common);
  EXPECT_EQ(connected.status, 0) << connected.output;
  EXPECT_NE(connected.output.find("<- welcome"), std::string::npos) << connected.output;
  EXPECT_NE(connected.output.find("<- hostStatus"), std::string::npos) << connected.output;
  EXPECT_NE(connected.output.find("frames control: "), std::string::npos) << connected.output;

  auto forgotten = runTool("forget " + common);
  EXPECT_EQ(forgotten.status, 0) << forgotten.output;
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(pairedCount(), 0u);
  EXPECT_EQ(runTool("pair --code not-a-code " + common).status, 1);
}

} // namespace
} // namespace tamberlyn
