// The host on loopback with real TLS while others on the network misbehave: idle sockets and
// stalled handshakes from other addresses, and key changes while a device keeps connecting.
#include "tests/e2e/support/loopback_host.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// A TCP connection from `source` to the host that then does what the test says.
asio::ip::tcp::socket connectFrom(asio::io_context& io, const std::string& source,
                                  std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

TEST(HostileNetworkTest, APairedDeviceGetsInPastIdleSocketsAndStalledHandshakes) {
  testing::LoopbackHost host;
  MainLoop loop;
  auto device = host.client(loop, "Tablet");
  auto pairing = host.pairDevice(loop, "Tablet");
  ASSERT_TRUE(pairing);

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> hostile;
  // A hundred connections from one neighbour that never send a byte...
  for (int i = 0; i < 100; ++i)
    hostile.push_back(connectFrom(io, "127.0.0.2", host.port));
  // ...and twenty from others that start a TLS record and stall inside it.
  const std::uint8_t partialRecord[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
  for (int i = 0; i < 20; ++i) {
    hostile.push_back(connectFrom(io, "127.0.1." + std::to_string(i + 1), host.port));
    asio::write(hostile.back(), asio::buffer(partialRecord));
  }

  // Within the device's usual connect timeout: waiting for the idle peers' deadlines to free
  // slots would take far longer.
  auto session = device.connect(*pairing, 0s, 5s);
  EXPECT_TRUE(session.ok) << session.summary;
  EXPECT_TRUE(std::find(session.controlMessages.begin(), session.controlMessages.end(),
                        "hostStatus") != session.controlMessages.end());
}

TEST(HostileNetworkTest, ADeviceConnectingThroughPairingAndForgettingIsNeverRefused) {
  testing::LoopbackHost host;
  MainLoop loop;
  auto pairing = host.pairDevice(loop, "Steady tablet");
  ASSERT_TRUE(pairing);

  std::atomic<bool> stop = false;
  std::vector<DeviceClient::Result> results;
  std::thread steady([&] {
    MainLoop own;
    auto device = host.client(own, "Steady tablet");
    while (!stop)
      results.push_back(device.connect(*pairing, 0s, 5s));
  });
  // Another device pairs (the keys change as the invitation opens and as the pairing commits)
  // and is then forgotten (they change again).
  MainLoop other;
  auto second = host.pairDevice(other, "Passing phone");
  const bool paired = second.has_value();
  const bool forgotten =
      paired && host.client(other, "Passing phone").forget(*second, 5s).ok && host.waitForKeys(2);
  stop = true;
  steady.join();
  EXPECT_TRUE(paired);
  EXPECT_TRUE(forgotten);

  ASSERT_FALSE(results.empty());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& result = results[i];
    // A session the host ended for its own reasons (another device's pairing session taking
    // over) is fine; a refused connection or a cut handshake is not.
    EXPECT_TRUE(result.ok || result.error) << "attempt " << i << ": " << result.summary;
  }
}

} // namespace
} // namespace tamberlyn
