// The sound channel's keepalive, hearing and sending rules, on fake flows and virtual time.
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/datagram_flow_fake.h"
#include "kit/transport/sound_channel.h"

#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Kind = SoundDatagram::Kind;

const Bytes macToDevice(32, 0x11);
const Bytes deviceToMac(32, 0x22);

AudioPacket opus(std::int64_t micros, std::size_t sampleBytes = 100) {
  return AudioPacket{AudioEncoding::opus, 48000, 2, micros, Bytes(sampleBytes, 0x0F)};
}

// One channel on a fake flow; the test plays the peer by delivering datagrams sealed with the
// peer's key and reading what the channel sent with its own.
class ChannelFixture : public ::testing::Test {
protected:
  void make(bool isDevice) {
    device = isDevice;
    flow = std::make_shared<FakeDatagramFlow>(*queue);
    channel = std::make_shared<SoundChannel>(flow, *queue,
                                             SecretBytes(isDevice ? deviceToMac : macToDevice),
                                             SecretBytes(isDevice ? macToDevice : deviceToMac),
                                             isDevice, std::make_shared<ReplayGuard>());
    channel->onClose = [this](SoundChannel&) { ++closes; };
    channel->onAudio = [this](std::vector<AudioPacket> packets) {
      for (auto& p : packets)
        heardAudio.push_back(std::move(p));
    };
    channel->start();
    sim.runUntilIdle();
  }

  // A datagram from the peer arrives now.
  void peerSends(std::int64_t counter, bool hearsYou, std::vector<AudioPacket> audio = {},
                 Kind kind = Kind::keepalive) {
    const SoundDatagram datagram{kind, counter, hearsYou, std::move(audio)};
    flow->deliver(datagram.sealed(device ? macToDevice : deviceToMac));
    sim.runUntilIdle();
  }

  // What the channel sent since the last look, opened with the key the peer would use.
  std::vector<SoundDatagram> sent() {
    std::vector<SoundDatagram> out;
    for (const auto& wire : flow->takeSent()) {
      auto opened = SoundDatagram::open(wire, device ? deviceToMac : macToDevice);
      EXPECT_TRUE(opened);
      if (opened)
        out.push_back(std::move(*opened));
    }
    return out;
  }

  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("sound");
  bool device = false;
  std::shared_ptr<FakeDatagramFlow> flow;
  std::shared_ptr<SoundChannel> channel;
  int closes = 0;
  std::vector<AudioPacket> heardAudio;
};

TEST_F(ChannelFixture, MacSideNeverHearingTheDeviceStaysSilentAndAlive) {
  make(false);
  sim.advance(60s);
  EXPECT_TRUE(flow->sent().empty());
  EXPECT_FALSE(channel->isCancelled());
  EXPECT_EQ(closes, 0);
}

TEST_F(ChannelFixture, MacAnswersTheDevicesFirstDatagramAtOnce) {
  make(false);
  sim.advance(100ms);
  peerSends(1, false, {}, Kind::hello);
  const auto answer = sent();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].kind, Kind::keepalive);
  EXPECT_EQ(answer[0].counter, 1);
  EXPECT_TRUE(answer[0].hearsYou);
  EXPECT_EQ(channel->lastHeardAt(), 0.1);
  // A second datagram is not answered out of turn.
  peerSends(2, false, {}, Kind::hello);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ChannelFixture, MacKeepsAliveForTenSecondsOfSilenceThenEnds) {
  make(false);
  sim.advance(250ms); // runs the tick at 0.25 s first
  peerSends(1, true); // heard at exactly 0.25 s
  sent();
  sim.advance(10s); // up to 10.25 s: silence of exactly 10.0 s still keeps alive
  auto keepalives = sent();
  ASSERT_FALSE(keepalives.empty());
  EXPECT_EQ(keepalives.back().kind, Kind::keepalive);
  EXPECT_FALSE(keepalives.back().hearsYou); // the device was heard more than 1 s ago
  EXPECT_FALSE(channel->isCancelled());
  sim.advance(250ms); // 10.25 s of silence
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(channel->isCancelled());
  EXPECT_TRUE(flow->isCancelled());
  sim.advance(5s);
  EXPECT_EQ(closes, 1);
}

TEST_F(ChannelFixture, DeviceSaysHelloUntilItHearsTheMacThenKeepsAlive) {
  make(true);
  auto first = sent(); // the tick at start
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, Kind::hello);
  EXPECT_EQ(first[0].counter, 1);
  sim.advance(250ms);
  sent();
  peerSends(1, true); // heard at 0.25 s
  sim.advance(500ms); // tick at 0.75 s: heard 0.5 s ago
  auto kinds = sent();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back().kind, Kind::keepalive);
  EXPECT_TRUE(kinds.back().hearsYou);
  sim.advance(1s); // tick at 1.75 s: heard 1.5 s ago
  kinds = sent();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back().kind, Kind::hello);
  EXPECT_FALSE(kinds.back().hearsYou);
  sim.advance(60s);
  EXPECT_FALSE(channel->isCancelled()) << "a device never ends itself for silence";
}

TEST_F(ChannelFixture, TicksStayQuietRightAfterAnotherSend) {
  make(true);
  sent();
  peerSends(1, true);
  sim.advance(200ms); // t = 0.2: audio goes out
  ASSERT_TRUE(channel->send(opus(0)));
  sent();
  sim.advance(50ms); // the tick at 0.25 s comes 0.05 s after the audio
  EXPECT_TRUE(sent().empty());
  sim.advance(250ms); // 0.5 s: 0.3 s after the audio
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ChannelFixture, SendNeedsAHeardPeerThatHearsUsAndOpus) {
  make(false);
  peerSends(1, false); // the Mac hears the device, which does not hear the Mac yet
  sent();
  EXPECT_FALSE(channel->isUsable());
  EXPECT_FALSE(channel->send(opus(0)));
  peerSends(2, true);
  EXPECT_TRUE(channel->isUsable());
  EXPECT_FALSE(channel->send(AudioPacket{AudioEncoding::pcm16, 48000, 2, 0, Bytes(40, 0)}));
  EXPECT_TRUE(channel->send(opus(0)));
  sim.advance(1s); // the device has not been heard for a second
  EXPECT_FALSE(channel->isUsable());
  EXPECT_FALSE(channel->send(opus(1)));
  const auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].kind, Kind::audio);
  EXPECT_EQ(out[0].audio, std::vector<AudioPacket>{opus(0)});
}

TEST_F(ChannelFixture, PreviousPacketRidesAlongWhileBothAreSmall) {
  struct Case {
    std::size_t bytes;
    std::size_t packetsInSecond;
  };
  for (const Case c : {Case{400, 2}, Case{500, 2}, Case{600, 1}}) {
    make(false);
    peerSends(1, true);
    sent();
    ASSERT_TRUE(channel->send(opus(1000, c.bytes)));
    ASSERT_TRUE(channel->send(opus(2000, c.bytes)));
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].audio.size(), 1u);
    ASSERT_EQ(out[1].audio.size(), c.packetsInSecond) << c.bytes;
    EXPECT_EQ(out[1].audio.back().presentationMicros, 2000);
    channel->cancel();
  }
}

TEST_F(ChannelFixture, ReplayedAndForgedDatagramsAreDropped) {
  make(false);
  const Bytes wire = SoundDatagram{Kind::audio, 1, true, {opus(5)}}.sealed(deviceToMac);
  flow->deliver(wire);
  flow->deliver(wire); // replay
  // The Mac's own direction key: what an attacker reflecting the Mac's datagrams would send.
  flow->deliver(SoundDatagram{Kind::audio, 2, true, {opus(6)}}.sealed(macToDevice));
  flow->deliver(Bytes{0x54, 1, 2, 3});
  sim.runUntilIdle();
  ASSERT_EQ(heardAudio.size(), 1u);
  EXPECT_EQ(heardAudio[0].presentationMicros, 5);
  EXPECT_TRUE(flow->isReceiving()) << "junk never stops the receive loop";
}

TEST_F(ChannelFixture, DropsIncomingDiscardsDatagramsUnread) {
  make(false);
  bool dropping = true;
  channel->dropsIncoming = [&] { return dropping; };
  peerSends(1, true, {opus(1)});
  EXPECT_FALSE(channel->lastHeardAt());
  dropping = false;
  peerSends(1, true, {opus(1)}); // the same counter is still fresh: the dropped one was unread
  EXPECT_TRUE(channel->lastHeardAt());
  EXPECT_EQ(heardAudio.size(), 1u);
}

TEST_F(ChannelFixture, CounterAtItsLargestValueEndsTheChannelInsteadOfSending) {
  make(false);
  peerSends(1, true);
  sent();
  channel->setCounterForTesting(std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(channel->send(opus(0)));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(channel->isCancelled());
  EXPECT_TRUE(flow->isCancelled());
  sim.runUntilIdle();
  EXPECT_EQ(closes, 1);
}

TEST_F(ChannelFixture, AReceiveErrorStopsReceivingWithoutEndingAndAFailureEnds) {
  make(false);
  flow->failReceive(std::make_error_code(std::errc::network_down));
  sim.runUntilIdle();
  EXPECT_FALSE(flow->isReceiving());
  peerSends(1, true);
  EXPECT_FALSE(channel->lastHeardAt());
  EXPECT_FALSE(channel->isCancelled());
  flow->fail();
  sim.runUntilIdle();
  EXPECT_TRUE(channel->isCancelled());
  EXPECT_EQ(closes, 1);
  channel->cancel();
  sim.runUntilIdle();
  EXPECT_EQ(closes, 1);
}

TEST_F(ChannelFixture, DroppingAChannelCancelsItsFlowWithoutCallingBack) {
  make(true);
  channel.reset();
  sim.runUntilIdle();
  EXPECT_TRUE(flow->isCancelled());
  EXPECT_EQ(closes, 0);
  sim.advance(1s); // the tick is gone with it
}

} // namespace
} // namespace tamberlyn
