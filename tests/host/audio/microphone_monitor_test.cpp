// The microphone monitor with the simulated engine: one engine however often it is turned on,
// silence at once when turned off, the arrival time of every packet, and an engine that cannot
// start.
#include "host/audio/microphone_monitor.h"
#include "kit/media/opus_codec.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_audio_engine.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;

class MicrophoneMonitorTest : public ::testing::Test {
protected:
  MicrophoneMonitorTest() {
    AudioMicrophoneMonitor::Setup setup;
    setup.makeEngine = [this] {
      engines.push_back(SimAudioEngine::make(renderQueue));
      engines.back()->failStart = failStart;
      return engines.back();
    };
    setup.makeControl = [this] {
      return PCMPlayer::Control{controlQueue, [this](Task task) {
                                  controlQueue->post(std::move(task));
                                  sim.runUntilIdle();
                                }};
    };
    setup.clock = &sim.clock();
    monitor = std::make_unique<AudioMicrophoneMonitor>(std::move(setup));
    packets = OpusEncoder::make(1, 32'000)->encode(*AudioBuffer::make(48'000, 1, 960 * 20));
  }

  void feed(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      monitor->feed(packets.at(next++ % packets.size()));
    sim.runUntilIdle();
  }
  SimPlayerNode& node() { return *engines.back()->nodes().back(); }

  SimScheduler sim;
  std::shared_ptr<Executor> renderQueue = sim.makeQueue("render");
  std::shared_ptr<Executor> controlQueue = sim.makeQueue("control");
  std::vector<std::shared_ptr<SimAudioEngine>> engines;
  bool failStart = false;
  std::unique_ptr<AudioMicrophoneMonitor> monitor;
  std::vector<AudioPacket> packets;
  std::size_t next = 0;
};

TEST_F(MicrophoneMonitorTest, TurningOnTwiceMakesOneEngineAndPlayer) {
  monitor->setEnabled(true);
  const auto player = monitor->player();
  monitor->setEnabled(true);
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]->startCount, 1);
  EXPECT_EQ(monitor->player(), player);
  feed(3);
  EXPECT_TRUE(node().isPlaying());
  EXPECT_EQ(player->decodedCount(), 3);
}

TEST_F(MicrophoneMonitorTest, OffIsSilentAtOnceAndLaterPacketsOnlyUpdateTheTime) {
  monitor->setEnabled(true);
  feed(5);
  ASSERT_TRUE(node().isPlaying());
  auto& playing = node();
  const auto scheduled = playing.history().size();

  monitor->setEnabled(false);
  EXPECT_FALSE(playing.isPlaying());
  EXPECT_EQ(playing.pendingFrames(), 0);
  EXPECT_EQ(playing.stopCount, 1);
  EXPECT_EQ(engines[0]->stopCount, 1);
  EXPECT_FALSE(monitor->monitoring());

  sim.advance(milliseconds(500));
  feed(5);
  EXPECT_EQ(playing.history().size(), scheduled);
  EXPECT_EQ(monitor->lastPacket(), sim.now());
  // On again: a new engine and player.
  monitor->setEnabled(true);
  EXPECT_EQ(engines.size(), 2u);
}

TEST_F(MicrophoneMonitorTest, EveryPacketSetsTheArrivalTimeOnOrOff) {
  EXPECT_FALSE(monitor->lastPacket());
  for (bool on : {false, true, false}) {
    monitor->setEnabled(on);
    sim.advance(milliseconds(20));
    feed(1);
    EXPECT_EQ(monitor->lastPacket(), sim.now());
  }
  // A wall-clock jump moves nothing: the time is monotonic.
  const auto before = monitor->lastPacket();
  sim.clock().setWall(sim.clock().wallNow() - std::chrono::hours(1));
  EXPECT_EQ(monitor->lastPacket(), before);
}

TEST_F(MicrophoneMonitorTest, AnEngineThatCannotStartLeavesTheMonitorOffAndSaysSo) {
  failStart = true;
  EXPECT_FALSE(monitor->setEnabled(true));
  EXPECT_FALSE(monitor->monitoring());
  EXPECT_FALSE(monitor->player());
  feed(3);
  EXPECT_TRUE(monitor->lastPacket());
  failStart = false;
  EXPECT_TRUE(monitor->setEnabled(true));
  EXPECT_TRUE(monitor->monitoring());
  EXPECT_EQ(engines.size(), 2u);
  // Already playing: still true; off answers false.
  EXPECT_TRUE(monitor->setEnabled(true));
  EXPECT_FALSE(monitor->setEnabled(false));
}

} // namespace
} // namespace tamberlyn
