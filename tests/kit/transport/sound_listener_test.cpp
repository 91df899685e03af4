// The Mac's sound listener on fake flows: at most four channels, the Mac's sound through the
// channel that last heard the device, one shared replay window, and a clean cancel.
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/datagram_flow_fake.h"
#include "kit/transport/sound_listener.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Kind = SoundDatagram::Kind;

// The listener seals with this key and opens with deviceToMac; a device-side channel takes the
// same two keys in the opposite order. The different fill bytes keep a mix-up of directions from
// passing unnoticed.
const Bytes macToDevice(32, 0x11);
const Bytes deviceToMac(32, 0x22);

// Only the timestamp varies between packets, so comparing whole packets shows which one arrived:
// opus(1) differs from opus(2) in micros alone.
AudioPacket opus(std::int64_t micros) {
  return AudioPacket{AudioEncoding::opus, 48000, 2, micros, Bytes(50, 0x0F)};
}

// Without audio this makes a hello. The caller picks the counter, and it must be new across all
// flows of a test, because the flows share one replay window. Braced initializers run left to
// right, so audio.empty() is read before audio is moved from.
Bytes fromDevice(std::int64_t counter, std::vector<AudioPacket> audio = {}) {
  return SoundDatagram{audio.empty() ? Kind::hello : Kind::audio, counter, true, std::move(audio)}
      .sealed(deviceToMac);
}

class ListenerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    fakeListener = std::make_shared<FakeDatagramListener>(*queue, 50123);
    listener = SoundListener::create(fakeListener, *queue, SecretBytes(macToDevice),
                                     SecretBytes(deviceToMac));
    // Handlers are set before start(), and the queue is then run until idle, so each test begins
    // with the port already reported.
    listener->onReady = [this](std::uint16_t p) { port = p; };
    listener->onAudio = [this](std::vector<AudioPacket> packets) {
      for (auto& p : packets)
        audio.push_back(std::move(p));
    };
    listener->start();
    sim.runUntilIdle();
  }

  // A new flow whose first datagram is `first`; returns it once the listener has taken it.
  std::shared_ptr<FakeDatagramFlow> arrive(Bytes first) {
    auto flow = fakeListener->arrive(std::move(first));
    sim.runUntilIdle();
    return flow;
  }

  // Matches by flow identity. Null means the listener no longer keeps a channel for that flow,
  // which the eviction test relies on.
  std::shared_ptr<SoundChannel> channelOf(const std::shared_ptr<FakeDatagramFlow>& flow) {
    for (const auto& c : listener->channels()) {
      if (c->connection() == flow)
        return c;
    }
    return nullptr;
  }

  // Declared first because queue is made from it; members are destroyed in reverse order, so the
  // scheduler also outlives the listener and its flows.
  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("session");
  std::shared_ptr<FakeDatagramListener> fakeListener;
  std::shared_ptr<SoundListener> listener;
  std::optional<std::uint16_t> port;
  std::vector<AudioPacket> audio;
};

TEST(SoundListenerCreateTest, NoListenerWhenTheSocketCouldNotBeMade) {
  SimScheduler sim;
  auto queue = sim.makeQueue("q");
  EXPECT_EQ(
      SoundListener::create(nullptr, *queue, SecretBytes(macToDevice), SecretBytes(deviceToMac)),
      nullptr);
}

TEST_F(ListenerFixture, ReportsItsPortAndPassesAudioUp) {
  EXPECT_EQ(port, 50123);
  arrive(fromDevice(1, {opus(7)}));
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].presentationMicros, 7);
  ASSERT_EQ(listener->channels().size(), 1u);
  EXPECT_EQ(listener->latest(), listener->channels()[0]);
}

TEST_F(ListenerFixture, AFifthFlowEndsTheOldestChannelThatIsNotLatest) {
  auto first = arrive(fromDevice(1)); // heard: the latest
  std::vector<std::shared_ptr<FakeDatagramFlow>> unheard;
  // Three unsealed bytes are enough to open a channel but do not count as hearing the device, so
  // first stays the latest.
  for (int i = 0; i < 3; ++i)
    unheard.push_back(arrive(Bytes{0x54, 0, 1}));
  ASSERT_EQ(listener->channels().size(), 4u);
  // The channels in order of age are first, unheard[0], unheard[1], unheard[2]. The search for one
  // to end skips first, so unheard[0] makes room for the fifth.
  auto fifth = arrive(Bytes{0x54, 0, 2});
  EXPECT_EQ(listener->channels().size(), 4u);
  EXPECT_FALSE(first->isCancelled());
  EXPECT_TRUE(unheard[0]->isCancelled()) << "the second-oldest goes, not the latest";
  EXPECT_FALSE(unheard[1]->isCancelled());
  EXPECT_FALSE(fifth->isCancelled());
  EXPECT_EQ(channelOf(unheard[0]), nullptr);
  EXPECT_EQ(listener->latest()->connection(), first);
}

TEST_F(ListenerFixture, AFifthFlowEndsTheOldestWhenNoChannelHeardTheDevice) {
  std::vector<std::shared_ptr<FakeDatagramFlow>> flows;
  // The arrival at i = 4 exceeds the limit, and with no latest channel to spare, flows[0] goes.
  for (int i = 0; i < 5; ++i)
    flows.push_back(arrive(Bytes{0x54, 0, 3}));
  EXPECT_TRUE(flows[0]->isCancelled());
  for (int i = 1; i < 5; ++i)
    EXPECT_FALSE(flows[i]->isCancelled()) << i;
  EXPECT_EQ(listener->latest(), nullptr);
}

TEST_F(ListenerFixture, TheMacsSoundGoesThroughTheFlowThatLastHeardTheDevice) {
  auto a = arrive(fromDevice(1));
  auto b = arrive(fromDevice(2));
  // The latest moves from a to b and back to a. Counter 3 is needed because 1 and 2 are already
  // used up in the shared window.
  a->deliver(fromDevice(3)); // a heard the device most recently
  sim.runUntilIdle();
  // Empties both send records, so that whatever was sent earlier is not counted with the audio
  // below.
  a->takeSent();
  b->takeSent();
  ASSERT_TRUE(listener->isUsable());
  ASSERT_TRUE(listener->send(opus(99)));
  const auto onA = a->takeSent();
  ASSERT_EQ(onA.size(), 1u);
  const auto opened = SoundDatagram::open(onA[0], macToDevice);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->audio, std::vector<AudioPacket>{opus(99)});
  EXPECT_TRUE(b->takeSent().empty());
  // When the latest channel ends, nothing is latest until another one hears the device.
  channelOf(a)->cancel();
  EXPECT_EQ(listener->latest(), nullptr);
  // Flow b is still open here, but an open flow alone is not enough for send to succeed.
  EXPECT_FALSE(listener->send(opus(100)));
  b->deliver(fromDevice(4));
  sim.runUntilIdle();
  EXPECT_EQ(listener->latest()->connection(), b);
}

TEST_F(ListenerFixture, ADatagramReplayedToAnotherFlowIsRefused) {
  // Sealed once and delivered twice, so both flows get counter 1. The first delivery uses it up
  // for the second flow too.
  const Bytes wire = fromDevice(1, {opus(1)});
  auto a = arrive(wire);
  auto b = arrive(wire); // the same bytes from another address and port
  EXPECT_EQ(audio.size(), 1u);
  EXPECT_EQ(listener->latest()->connection(), a);
  // The refused datagram leaves b with a channel, but one that has not heard the device.
  EXPECT_FALSE(channelOf(b)->lastHeardAt());
}

TEST_F(ListenerFixture, CancelEndsEveryChannelOnceAndForgetsThem) {
  std::vector<std::shared_ptr<FakeDatagramFlow>> flows;
  for (int i = 1; i <= 3; ++i)
    flows.push_back(arrive(fromDevice(i)));
  int closes = 0;
  for (const auto& c : listener->channels()) {
    // The listener's own handler is wrapped, not replaced, so its bookkeeping still runs when a
    // channel closes. It is captured by value because previous ends with each loop pass, while
    // closes outlives the handlers' use.
    auto previous = c->onClose;
    c->onClose = [&closes, previous](SoundChannel& channel) {
      ++closes;
      previous(channel);
    };
  }
  listener->cancel();
  EXPECT_EQ(closes, 3);
  EXPECT_TRUE(listener->channels().empty());
  EXPECT_EQ(listener->latest(), nullptr);
  EXPECT_TRUE(fakeListener->isCancelled());
  for (const auto& f : flows)
    EXPECT_TRUE(f->isCancelled());
  // A second cancel and 20 simulated seconds would expose a repeated close or a timer left
  // running; the count must stay at 3.
  listener->cancel();
  sim.advance(20s);
  EXPECT_EQ(closes, 3);
  EXPECT_FALSE(listener->send(opus(1)));
}

TEST_F(ListenerFixture, RoundTripWithADeviceSideChannel) {
  // A second queue on the same scheduler, so advancing sim drives both ends in step.
  auto deviceQueue = sim.makeQueue("device");
  auto deviceFlow = fakeListener->connect(*deviceQueue);
  // The keys are swapped relative to the listener's, and the device gets its own ReplayGuard, so
  // counters from the Mac are checked apart from those the listener receives.
  auto device = std::make_shared<SoundChannel>(deviceFlow, *deviceQueue, SecretBytes(deviceToMac),
                                               SecretBytes(macToDevice), true,
                                               std::make_shared<ReplayGuard>());
  std::vector<AudioPacket> deviceHeard;
  device->onAudio = [&](std::vector<AudioPacket> packets) {
    for (auto& p : packets)
      deviceHeard.push_back(std::move(p));
  };
  device->start();
  // Simulated time for the hellos to cross, since both ends must be usable before either send.
  sim.advance(600ms);
  ASSERT_TRUE(device->isUsable());
  ASSERT_TRUE(listener->isUsable());
  ASSERT_TRUE(device->send(opus(1)));
  ASSERT_TRUE(listener->send(opus(2)));
  sim.runUntilIdle();
  EXPECT_EQ(audio, std::vector<AudioPacket>{opus(1)});
  EXPECT_EQ(deviceHeard, std::vector<AudioPacket>{opus(2)});
  // Keepalives hold the flow for as long as both sides run.
  sim.advance(30s);
  EXPECT_TRUE(listener->isUsable());
  EXPECT_EQ(listener->channels().size(), 1u);
  // A lossy path: the device stops hearing the Mac and says hello again, and neither sends audio.
  deviceFlow->setDropsOutgoing(true);
  // After 30 seconds of a usable link, two seconds with the drops in place are enough to make the
  // listener unusable, and send then returns false.
  sim.advance(2s);
  EXPECT_FALSE(listener->isUsable());
  EXPECT_FALSE(listener->send(opus(3)));
}

} // namespace
} // namespace tamberlyn
