// Sound datagrams over real UDP on loopback: a SoundListener and a device-side channel, plus a
// raw socket playing a LAN attacker. Every wait is bounded.
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "kit/transport/datagram_flow_udp.h"
#include "kit/transport/sound_listener.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const Bytes macToDevice(32, 0x11);
const Bytes deviceToMac(32, 0x22);

AudioPacket opus(std::int64_t micros) {
  return AudioPacket{AudioEncoding::opus, 48000, 2, micros, Bytes(80, 0x0F)};
}

class UdpSoundFixture : public ::testing::Test {
protected:
  // Runs the loop until `done` holds or five seconds pass; false on the deadline.
  bool runUntil(const std::function<bool()>& done) {
    bool met = false;
    auto check = loop.every(0ms, 5ms, 0ms, [&] {
      if (done()) {
        met = true;
        loop.quit();
      }
    });
    auto deadline = loop.after(5s, [&] { loop.quit(); });
    loop.run();
    return met;
  }

  void startListener(const std::string& bindAddress) {
    listener = SoundListener::create(
        makeUdpDatagramListener(loop, SoundChannel::parameters(), bindAddress), loop,
        SecretBytes(macToDevice), SecretBytes(deviceToMac));
    ASSERT_NE(listener, nullptr);
    listener->onReady = [this](std::uint16_t p) { port = p; };
    listener->onAudio = [this](std::vector<AudioPacket> packets) {
      // Callbacks run as work of the queue the listener and channel are confined to.
      EXPECT_TRUE(loop.isCurrent());
      for (auto& p : packets)
        macHeard.push_back(std::move(p));
    };
    listener->start();
    ASSERT_TRUE(runUntil([&] { return port.has_value(); }));
    EXPECT_NE(*port, 0);
  }

  void startDevice(const std::string& host) {
    device = std::make_shared<SoundChannel>(
        makeUdpDatagramFlow(loop, host, *port, SoundChannel::parameters()), loop,
        SecretBytes(deviceToMac), SecretBytes(macToDevice), true, std::make_shared<ReplayGuard>());
    device->onAudio = [this](std::vector<AudioPacket> packets) {
      EXPECT_TRUE(loop.isCurrent());
      for (auto& p : packets)
        deviceHeard.push_back(std::move(p));
    };
    device->start();
  }

  void TearDown() override {
    if (device)
      device->cancel();
    if (listener)
      listener->cancel();
    device.reset();
    listener.reset();
    // Let the sockets' aborted operations finish on the loop.
    runUntil([] { return true; });
  }

  MainLoop loop;
  std::shared_ptr<SoundListener> listener;
  std::shared_ptr<SoundChannel> device;
  std::optional<std::uint16_t> port;
  std::vector<AudioPacket> macHeard;
  std::vector<AudioPacket> deviceHeard;
};

TEST_F(UdpSoundFixture, AudioRoundTripsBetweenListenerAndDeviceChannel) {
  for (const char* bind : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(bind);
    port.reset();
    macHeard.clear();
    deviceHeard.clear();
    startListener(bind);
    startDevice("127.0.0.1");
    ASSERT_TRUE(runUntil([&] { return device->isUsable() && listener->isUsable(); }));
    ASSERT_TRUE(device->send(opus(1)));
    ASSERT_TRUE(listener->send(opus(2)));
    ASSERT_TRUE(runUntil([&] { return !macHeard.empty() && !deviceHeard.empty(); }));
    EXPECT_EQ(macHeard, std::vector<AudioPacket>{opus(1)});
    EXPECT_EQ(deviceHeard, std::vector<AudioPacket>{opus(2)});
    // The IPv4 peer of a dual-stack socket is still one flow.
    EXPECT_EQ(listener->channels().size(), 1u);
    device->cancel();
    listener->cancel();
  }
}

// A device's flow is connected to the address it sent to and takes replies only from there, so on
// a host with several addresses a reply from another one would be lost. Loopback has a second
// IPv4 address everywhere; the second IPv6 one is made in a network namespace of the test's own.
TEST_F(UdpSoundFixture, RepliesLeaveFromTheAddressTheDeviceSentTo) {
  struct Case {
    const char* bind;
    const char* deviceHost;
    bool ownNetwork;
  } cases[] = {{"0.0.0.0", "127.0.0.2", false},
               {"::", "127.0.0.2", false},
               {"::", "fd00:17::2", true},
               {"::", "::1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " to " + c.deviceHost);
    port.reset();
    macHeard.clear();
    deviceHeard.clear();
    auto exchange = [&] {
      startListener(c.bind);
      startDevice(c.deviceHost);
      ASSERT_TRUE(runUntil([&] { return device->isUsable() && listener->isUsable(); }));
      ASSERT_TRUE(device->send(opus(1)));
      ASSERT_TRUE(listener->send(opus(2)));
      EXPECT_TRUE(runUntil([&] { return !macHeard.empty() && !deviceHeard.empty(); }));
      device->cancel();
      listener->cancel();
      runUntil([] { return true; });
      device.reset();
      listener.reset();
    };
    if (!c.ownNetwork) {
      exchange();
      continue;
    }
    // Sockets belong to the namespace of the thread that makes them, and a thread (or a
    // command) started from a thread shares its namespace.
    std::string setupFailure;
    std::thread isolated([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        setupFailure = std::string("unshare: ") + std::strerror(errno);
        return;
      }
      if (std::system("ip link set lo up && ip -6 addr add fd00:17::2/128 dev lo nodad") != 0) {
        setupFailure = "ip could not set up loopback";
        return;
      }
      exchange();
    });
    isolated.join();
    if (!setupFailure.empty()) {
      TAMBERLYN_SKIP_OR_FAIL("no private network namespace here: " << setupFailure);
    }
  }
}

TEST_F(UdpSoundFixture, ReplaysForgeriesAndTruncatedDatagramsAreDropped) {
  startListener("127.0.0.1");
  udp::socket attacker(loop.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), *port);
  const Bytes genuine =
      SoundDatagram{SoundDatagram::Kind::audio, 1, true, {opus(10)}}.sealed(deviceToMac);
  const Bytes wrongDirection =
      SoundDatagram{SoundDatagram::Kind::audio, 2, true, {opus(20)}}.sealed(macToDevice);
  for (const Bytes& wire :
       {genuine, genuine, wrongDirection, Bytes(genuine.begin(), genuine.end() - 1), Bytes{0x54}}) {
    attacker.send_to(asio::buffer(wire), target);
  }
  ASSERT_TRUE(runUntil([&] { return !macHeard.empty(); }));
  // A marker datagram sent last proves everything before it was processed.
  attacker.send_to(
      asio::buffer(
          SoundDatagram{SoundDatagram::Kind::audio, 3, true, {opus(30)}}.sealed(deviceToMac)),
      target);
  ASSERT_TRUE(runUntil([&] { return macHeard.size() >= 2; }));
  EXPECT_EQ(macHeard, (std::vector<AudioPacket>{opus(10), opus(30)}));
}

TEST_F(UdpSoundFixture, NeverMoreThanFourFlowsAndTheLatestSurvives) {
  startListener("127.0.0.1");
  startDevice("127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return device->isUsable() && listener->isUsable(); }));
  const auto deviceChannel = listener->latest();
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), *port);
  std::vector<std::unique_ptr<udp::socket>> strangers;
  for (int i = 0; i < 6; ++i) {
    strangers.push_back(std::make_unique<udp::socket>(
        loop.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    const Bytes junk{0x54, static_cast<std::uint8_t>(i)};
    strangers.back()->send_to(asio::buffer(junk), target);
  }
  // The listener's one socket takes datagrams in arrival order: once the device's audio is
  // heard, every stranger has been seen.
  ASSERT_TRUE(device->send(opus(4)));
  ASSERT_TRUE(runUntil([&] { return !macHeard.empty(); }));
  EXPECT_EQ(listener->channels().size(), 4u);
  EXPECT_EQ(listener->latest(), deviceChannel);
  EXPECT_EQ(listener->channels().front(), deviceChannel);
  ASSERT_TRUE(listener->send(opus(5)));
  ASSERT_TRUE(runUntil([&] { return !deviceHeard.empty(); }));
  EXPECT_EQ(deviceHeard.back(), opus(5));
}

// The burst fits the receive buffer the system granted: the listener must lose none of it, and
// it says how large that buffer is.
TEST_F(UdpSoundFixture, ABurstOfDatagramsIsNotDropped) {
  std::vector<std::string> bufferLines;
  testing::ScopedLogSink logSink([&](const LogRecord& record) {
    if (record.message.starts_with(receiveBufferLogPrefix))
      bufferLines.push_back(record.message);
  });
  startListener("127.0.0.1");
  logSink.restore();
  ASSERT_EQ(bufferLines.size(), 1u);
  long granted = 0;
  ASSERT_EQ(std::sscanf(bufferLines.front().c_str() + receiveBufferLogPrefix.size(), " %ld bytes",
                        &granted),
            1)
      << bufferLines.front();
  // The kernel charges each queued datagram far more than its payload (its buffer and
  // bookkeeping, under 2 KiB for these small datagrams); 600 is the burst where room allows.
  constexpr long chargePerDatagram = 2048;
  const int burst = static_cast<int>(std::min(600L, granted / chargePerDatagram));
  ASSERT_GE(burst, 64) << "a receive buffer of " << granted << " bytes holds no real burst";

  udp::socket sender(loop.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), *port);
  for (int i = 1; i <= burst; ++i) {
    const Bytes wire =
        SoundDatagram{SoundDatagram::Kind::audio, i, true, {opus(i)}}.sealed(deviceToMac);
    sender.send_to(asio::buffer(wire), target);
  }
  EXPECT_TRUE(runUntil([&] { return macHeard.size() == static_cast<std::size_t>(burst); }))
      << macHeard.size() << " of " << burst;
}

// A flow whose owner does not read holds its first 256 datagrams and drops what comes after, as
// a full socket would, instead of growing without bound.
TEST_F(UdpSoundFixture, AFlowNobodyReadsKeepsItsFirst256DatagramsOnly) {
  constexpr std::size_t cap = 256;
  auto datagrams = makeUdpDatagramListener(loop, DatagramParameters{}, "127.0.0.1");
  std::optional<std::uint16_t> listening;
  std::vector<std::shared_ptr<DatagramFlow>> flows;
  datagrams->setStateHandler([&](DatagramListener::State state, std::optional<std::uint16_t> p) {
    if (state == DatagramListener::State::ready)
      listening = p;
  });
  datagrams->setNewFlowHandler([&](std::shared_ptr<DatagramFlow> flow) { flows.push_back(flow); });
  datagrams->start();
  ASSERT_TRUE(runUntil([&] { return listening.has_value(); }));
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), *listening);
  const auto socketFrom = [&] {
    return udp::socket(loop.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  };

  // In rounds far below any receive buffer, so the socket itself drops nothing. After each round
  // a datagram from another address: once its flow appears, the round has been read.
  udp::socket sender = socketFrom();
  constexpr std::uint16_t rounds = 9, perRound = 32; // 288 datagrams
  std::vector<udp::socket> markers;
  for (std::uint16_t round = 0; round < rounds; ++round) {
    for (std::uint16_t i = 0; i < perRound; ++i) {
      const std::uint16_t n = round * perRound + i;
      const Bytes number{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      sender.send_to(asio::buffer(number), target);
    }
    markers.push_back(socketFrom());
    markers.back().send_to(asio::buffer(Bytes{0xFF}), target);
    ASSERT_TRUE(runUntil([&] { return flows.size() == round + 2u; })) << round;
  }

  std::vector<Bytes> received;
  std::function<void()> receiveNext = [&] {
    flows[0]->receiveMessage([&](std::optional<Bytes> content, std::error_code) {
      if (!content)
        return;
      received.push_back(std::move(*content));
      receiveNext();
    });
  };
  flows[0]->start();
  receiveNext();
  ASSERT_TRUE(runUntil([&] { return received.size() == cap; }));
  // One more from the same sender comes right after the kept ones: nothing else was held.
  sender.send_to(asio::buffer(Bytes{0xFE, 0xFE}), target);
  ASSERT_TRUE(runUntil([&] { return received.size() > cap; }));
  ASSERT_EQ(received.size(), cap + 1);
  for (std::size_t i = 0; i < cap; ++i)
    EXPECT_EQ(received[i],
              (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  EXPECT_EQ(received[cap], (Bytes{0xFE, 0xFE}));
  for (auto& flow : flows)
    flow->cancel();
  datagrams->cancel();
}

} // namespace
} // namespace tamberlyn
