// The jitter-buffered player on virtual time with the simulated engine: when playback starts,
// what is admitted, the fade-in, the underrun tail and the target's moves, and that every
// failing call into the engine is caught and counted back.
#include "kit/media/audio_output.h"
#include "kit/media/opus_codec.h"
#include "kit/media/pcm_player.h"
#include "kit/runtime/log.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_audio_engine.h"
#include "tests/support/scoped_state.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The default of 960 frames is 20 ms at 48,000 Hz, one packet's worth. The result of make is used
// unchecked, so the rate and length must be ones it accepts.
AudioBuffer constant(float value, std::size_t frames = 960, double rate = 48'000) {
  auto buffer = AudioBuffer::make(rate, 1, frames);
  std::fill(buffer->channel(0), buffer->channel(0) + frames, value);
  return *buffer;
}

// Each sample holds its own index, so a value in the output tells which source frame it came from.
AudioBuffer ramp(std::size_t frames, double rate = 48'000) {
  auto buffer = AudioBuffer::make(rate, 1, frames);
  for (std::size_t i = 0; i < frames; ++i)
    buffer->channel(0)[i] = static_cast<float>(i);
  return *buffer;
}

class PCMPlayerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The hook posts the task and then drains the simulator, so the task has run on the control
    // queue by the time the hook returns. Nothing else turns that queue here, and a hook that only
    // waited would wait forever.
    PCMPlayer::Control control{controlQueue, [this](Task task) {
                                 controlQueue->post(std::move(task));
                                 sim.runUntilIdle();
                               }};
    player = PCMPlayer::make(*engine, 1, 48'000, 0.25, control, sim.clock());
    ASSERT_TRUE(player);
    // The player adds its node to the engine while it is made, so the newest node is its own. The
    // pointer is borrowed from the engine's list, and it must be read again after another make.
    node = engine->nodes().back().get();
    engine->start();
  }

  // Goes in through schedule and so skips decoding. Draining runs what is due but leaves virtual
  // time where it is; tests move time with sim.advance.
  void feed(int packets, float value = 0.5f) {
    for (int i = 0; i < packets; ++i)
      player->schedule(constant(value));
    sim.runUntilIdle();
  }

  // Declared first because the queues are made from it, and the engine from the render queue:
  // members initialise in this order and are destroyed in reverse.
  SimScheduler sim;
  std::shared_ptr<Executor> renderQueue = sim.makeQueue("render");
  std::shared_ptr<Executor> controlQueue = sim.makeQueue("control");
  std::shared_ptr<SimAudioEngine> engine = SimAudioEngine::make(renderQueue);
  std::shared_ptr<PCMPlayer> player;
  SimPlayerNode* node = nullptr;
};

// The first row as times: 2,880 frames are 60 ms, 14,400 are 300 ms, the step of 1,920 is 40 ms
// and the latency limit of 12,000 is 250 ms. The highest target may exceed the latency limit, and
// a new player begins at its lowest target.
TEST(PCMPlayerMakeTest, FrameQuantitiesAreTruncatedProductsOfTheRate) {
  struct Case {
    double rate;
    double latency;
    std::int64_t minimum, maximum, step, maxLatency;
  };
  const Case cases[] = {
      {48'000, 0.25, 2'880, 14'400, 1'920, 12'000},
      {44'100, 0.25, 2'646, 13'230, 1'764, 11'025},
      {22'050, 0.1, 1'323, 6'615, 882, 2'205},
      {100, 0.25, 6, 30, 4, 25},
  };
  SimScheduler sim;
  auto engine = SimAudioEngine::make(sim.makeQueue("render"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // This hook drops its task, which is enough here because the players are never started and
    // just their sizes are read.
    auto player = PCMPlayer::make(*engine, 1, c.rate, c.latency,
                                  {sim.makeQueue("control"), [](Task) {}}, sim.clock());
    ASSERT_TRUE(player);
    EXPECT_EQ(player->minimumTarget(), c.minimum);
    EXPECT_EQ(player->maximumTarget(), c.maximum);
    EXPECT_EQ(player->step(), c.step);
    EXPECT_EQ(player->maxLatencyFrames(), c.maxLatency);
    EXPECT_EQ(player->targetFrames(), c.minimum);
  }
  // Formats no node takes make no player.
  EXPECT_FALSE(PCMPlayer::make(*engine, 1, 0, 0.25));
  EXPECT_FALSE(PCMPlayer::make(*engine, 0, 48'000, 0.25));
  EXPECT_FALSE(PCMPlayer::make(*engine, 9, 48'000, 0.25));
  // The format is valid this time; the zero latency is what refuses it.
  EXPECT_FALSE(PCMPlayer::make(*engine, 1, 48'000, 0));
}

// Two packets are 1,920 frames, short of the 2,880 target; the third reaches it exactly. Packets
// fed after stop are held without playing, so the next start finds enough queued and needs no
// further packet.
TEST_F(PCMPlayerTest, StartsOnTheThirdPacketOrAtOnceWhenEnoughIsQueued) {
  player->start();
  feed(2);
  EXPECT_FALSE(node->isPlaying());
  EXPECT_FALSE(player->primed());
  feed(1);
  EXPECT_TRUE(player->primed());
  EXPECT_TRUE(node->isPlaying());
  EXPECT_EQ(node->playCount, 1);

  player->stop();
  feed(3);
  EXPECT_FALSE(node->isPlaying());
  player->start();
  sim.runUntilIdle();
  EXPECT_TRUE(node->isPlaying());
}

TEST_F(PCMPlayerTest, CountsPacketsOfAnotherLayoutOrUndecodableAsFailed) {
  auto mono = OpusEncoder::make(1, 32'000)->encode(constant(0.1f, 960));
  ASSERT_EQ(mono.size(), 1u);
  auto stereo = mono[0];
  stereo.channels = 2;
  AudioPacket pcm44;
  pcm44.encoding = AudioEncoding::pcm16;
  pcm44.sampleRate = 44'100;
  pcm44.channels = 1;
  // 1,764 bytes are 882 two-byte samples, 20 ms at 44,100 Hz: the length is sound, and the rate is
  // what differs from the player's.
  pcm44.samples = Bytes(1'764, 0);
  auto damaged = mono[0];
  damaged.samples = {0x83, 0x00};

  for (const auto& packet : {stereo, pcm44, damaged})
    player->enqueue(packet);
  EXPECT_EQ(player->failedCount(), 3);
  EXPECT_EQ(player->decodedCount(), 0);
  EXPECT_TRUE(node->history().empty());

  player->enqueue(mono[0]);
  EXPECT_EQ(player->decodedCount(), 1);
  EXPECT_EQ(player->queuedFrames(), 960);
  EXPECT_EQ(player->diagnostics(), "playing false, queued 960 frames, target 2880, underruns 0, "
                                   "engine running true, decoded 1, undecodable 3");
}

// The gain climbs as i / 240 over 5 ms: frame 120 has 0.5 * 120 / 240 = 0.25, and frame 240 is at
// full level. The second buffer follows queued sound and starts at full level, but stop empties
// the queue, so the next buffer fades in again.
TEST_F(PCMPlayerTest, FadesInOnlyTheFirstBufferAfterAnEmptyQueue) {
  feed(2);
  ASSERT_EQ(node->history().size(), 2u);
  const float* first = node->history()[0]->channel(0);
  EXPECT_EQ(first[0], 0.0f);
  EXPECT_FLOAT_EQ(first[120], 0.25f);
  EXPECT_FLOAT_EQ(first[239], 0.5f * 239 / 240);
  EXPECT_EQ(first[240], 0.5f);
  EXPECT_EQ(node->history()[1]->channel(0)[0], 0.5f);

  player->stop();
  feed(1);
  EXPECT_EQ(node->history()[2]->channel(0)[0], 0.0f);
}

// The underrun adds one step to the target, 2,880 + 1,920 = 4,800. The 20 ms tail goes to the node
// as a fourth buffer but does not count as queued frames. Five packets during the tail are 4,800
// frames, just enough to prime the player again and avoid the pause.
TEST_F(PCMPlayerTest, AnUnderrunRaisesTheTargetAndPlaysAFadingTailThenPausesUnlessPrimed) {
  struct Case {
    const char* name;
    int packetsDuringTail;
    bool paused;
  };
  for (const Case& c : {Case{"nothing arrives", 0, true}, Case{"five packets arrive", 5, false}}) {
    SCOPED_TRACE(c.name);
    // Runs again on top of the fixture's own call, so each case gets a fresh player and node with
    // counters at zero; the engine and the clock carry on.
    SetUp();
    player->start();
    feed(3);
    ASSERT_TRUE(node->isPlaying());
    // Three 20 ms packets play out in 60 ms.
    sim.advance(milliseconds(60));
    EXPECT_EQ(player->underruns(), 1);
    EXPECT_EQ(player->targetFrames(), 4'800);
    EXPECT_FALSE(player->primed());
    EXPECT_EQ(player->queuedFrames(), 0);
    ASSERT_EQ(node->history().size(), 4u);
    const auto& tail = *node->history()[3];
    EXPECT_EQ(tail.frameLength(), 960u);
    EXPECT_FLOAT_EQ(tail.channel(0)[0], 0.5f);
    // The tail fades by the square of what remains, so its last frame is near 0.5 * (1 / 960)²,
    // far under this bound.
    EXPECT_LT(tail.channel(0)[959], 0.5f * 0.001f);

    feed(c.packetsDuringTail);
    // 25 ms outlasts the 20 ms tail, so the choice between pausing and playing on has been made.
    sim.advance(milliseconds(25));
    EXPECT_EQ(node->isPlaying(), !c.paused);
    EXPECT_EQ(node->pauseCount, c.paused ? 1 : 0);
  }
}

// Half a step is 960 frames: 4,800, then 3,840, then 2,880. A third calm period would also end
// within the 32 s, so seeing just two changes shows that the target stops at its minimum.
TEST_F(PCMPlayerTest, CalmDeliveryLowersTheTargetByHalfAStepPerTenSeconds) {
  player->start();
  feed(3);
  sim.advance(milliseconds(60));
  ASSERT_EQ(player->targetFrames(), 4'800);
  const auto underrunAt = sim.now();

  std::vector<std::pair<Duration, std::int64_t>> changes;
  std::int64_t target = player->targetFrames();
  for (int i = 0; i < 1'600; ++i) { // 32 s of packets every 20 ms
    feed(1);
    if (player->targetFrames() != target) {
      target = player->targetFrames();
      changes.emplace_back(sim.now() - underrunAt, target);
    }
    sim.advance(milliseconds(20));
  }
  EXPECT_EQ(player->underruns(), 1);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].second, 3'840);
  // Packets land at multiples of 20 ms after the underrun. The one at exactly 10 s must change
  // nothing, and the next, at 10.02 s, must lower the target.
  EXPECT_GT(changes[0].first, seconds(10));
  EXPECT_LE(changes[0].first, seconds(10) + milliseconds(20));
  EXPECT_EQ(changes[1].second, 2'880);
  EXPECT_GT(changes[1].first - changes[0].first, seconds(10));
  EXPECT_LE(changes[1].first - changes[0].first, seconds(10) + milliseconds(20));
}

TEST_F(PCMPlayerTest, AdmitsUpToTheLimitAndDropsWhatWouldPassIt) {
  feed(12); // 11,520 frames, not started: admitted and held
  // 11,520 + 481 is 12,001, one frame over the limit, so the whole buffer is dropped, not trimmed.
  // The next one, with 480 frames, fills the limit exactly.
  player->schedule(constant(0.5f, 481));
  EXPECT_EQ(player->queuedFrames(), 11'520);
  player->schedule(constant(0.5f, 480));
  EXPECT_EQ(player->queuedFrames(), 12'000);
  EXPECT_EQ(node->history().size(), 13u);
  // Buffers of another format are ignored, not counted.
  player->schedule(*AudioBuffer::make(44'100, 1, 10));
  player->schedule(*AudioBuffer::make(48'000, 2, 10));
  EXPECT_EQ(node->history().size(), 13u);
}

TEST_F(PCMPlayerTest, StopForgetsTheQueueButKeepsTargetAndCounters) {
  player->start();
  feed(3);
  sim.advance(milliseconds(60)); // one underrun: target 4,800
  feed(4);
  player->stop();
  EXPECT_EQ(player->queuedFrames(), 0);
  EXPECT_FALSE(player->primed());
  EXPECT_EQ(node->pendingFrames(), 0);
  EXPECT_EQ(node->stopCount, 1);
  EXPECT_EQ(player->targetFrames(), 4'800);
  EXPECT_EQ(player->underruns(), 1);
  // Discarded buffers never complete, so nothing counts as played later.
  sim.advance(seconds(1));
  EXPECT_EQ(player->queuedFrames(), 0);
  player->start();
  // Four packets are 3,840 frames, enough for a new player but not for the raised target of 4,800
  // that outlived stop; the fifth reaches it.
  feed(4);
  EXPECT_FALSE(node->isPlaying());
  feed(1);
  EXPECT_TRUE(node->isPlaying());
}

TEST_F(PCMPlayerTest, FailedEngineCallsAreLoggedAndTakeTheirFramesBack) {
  std::vector<std::string> lines;
  // `lines` is declared before the sink, so it outlives the sink that writes into it.
  testing::ScopedLogSink logSink([&](const LogRecord& record) { lines.push_back(record.message); });
  node->failSchedule = true;
  feed(1);
  EXPECT_EQ(player->queuedFrames(), 0);
  node->failSchedule = false;
  node->failPlay = true;
  player->start();
  feed(3);
  EXPECT_FALSE(node->isPlaying());
  logSink.restore();
  // One line for the refused schedule and one for play, which is tried when the third packet
  // reaches the target.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Tamberlyn: caught tamberlyn::AudioEngineError: schedule refused");
  EXPECT_EQ(lines[1], "Tamberlyn: caught tamberlyn::AudioEngineError: play refused");
}

// The last 240 frames are read back and forth, with the turning frame repeated: 720 is heard at
// 239 and 240, 959 at 479 and 480. The gain at frame j is (1 - j / 960)².
TEST(PCMPlayerConcealmentTest, MirrorsTheLastFiveMillisecondsWhileFading) {
  const auto tail = PCMPlayer::concealment(ramp(960));
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->frameLength(), 960u);
  const float* out = tail->channel(0);
  auto fade = [](double j) { return (1 - j / 960) * (1 - j / 960); };
  // Backwards over frames 959...720, then forwards from 720, and so on.
  EXPECT_FLOAT_EQ(out[0], 959);
  EXPECT_FLOAT_EQ(out[239], static_cast<float>(720 * fade(239)));
  EXPECT_FLOAT_EQ(out[240], static_cast<float>(720 * fade(240)));
  EXPECT_FLOAT_EQ(out[479], static_cast<float>(959 * fade(479)));
  EXPECT_FLOAT_EQ(out[480], static_cast<float>(959 * fade(480)));

  // Shorter than 5 ms: the span is the whole buffer.
  EXPECT_FLOAT_EQ(PCMPlayer::concealment(ramp(100))->channel(0)[100], 0.0f);
  // With no frames there is nothing to mirror, so no tail is made.
  EXPECT_FALSE(PCMPlayer::concealment(ramp(0)));
  // Under 200 Hz the 5 ms span is no frame; the tail stays defined (one frame repeated).
  const auto slow = PCMPlayer::concealment(ramp(10, 100));
  ASSERT_TRUE(slow);
  // 20 ms at 100 Hz is 2 frames. The second has gain (1 - 1/2)² = 0.25 and repeats the last
  // sample, 9.
  EXPECT_EQ(slow->frameLength(), 2u);
  EXPECT_FLOAT_EQ(slow->channel(0)[0], 9);
  EXPECT_FLOAT_EQ(slow->channel(0)[1], 9 * 0.25f);
}

TEST(AudioOutputTest, ChecksTheOutputAndRefusesARunningEngine) {
  SimScheduler sim;
  auto engine = SimAudioEngine::make(sim.makeQueue("render"));
  engine->output = {0, 0};
  try {
    AudioOutput::ensureOutput(*engine);
    FAIL();
  } catch (const AudioOutputError& error) {
    EXPECT_EQ(error.kind(), AudioOutputError::Case::status);
  }
  // A rate without channels is still no usable output, and this time the error carries code 1 and
  // a message fit for the user.
  engine->enabledOutput = AudioEngine::OutputFormat{48'000, 0};
  try {
    AudioOutput::ensureOutput(*engine);
    FAIL();
  } catch (const AudioOutputError& error) {
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(),
                 "No audio output is available. Check the selected speakers or headphones.");
  }
  engine->enabledOutput = AudioEngine::OutputFormat{44'100, 2};
  AudioOutput::prepare(*engine);
  EXPECT_EQ(engine->output.sampleRate, 44'100);

  engine->start();
  // enabledOutput still holds 44,100 Hz, so the rate staying 0 below shows that prepare refused
  // the running engine before changing its output.
  engine->output = {0, 0};
  try {
    AudioOutput::prepare(*engine);
    FAIL();
  } catch (const AudioOutputError& error) {
    EXPECT_EQ(error.code(), -10863);
  }
  EXPECT_EQ(engine->output.sampleRate, 0);
  EXPECT_THROW(AudioOutput::ensureOutput(*engine), AudioOutputError);
}

} // namespace
} // namespace tamberlyn
