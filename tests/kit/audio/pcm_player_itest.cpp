// The player on a private PulseAudio server: a tone sent as Opus packets with jitter and loss is
// heard on the null sink with its pitch and level, and a server that dies mid-play gives errors,
// never a hang.
#include "kit/media/opus_codec.h"
#include "kit/media/pcm_player.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/linux/pulse_audio_engine.h"
#include "tests/platform/support/pulse_server.h"
#include "tests/support/scoped_state.h"

#include <atomic>
#include <gtest/gtest.h>
#include <numbers>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;

// `seconds` of a 0.5 sine at `hz` as mono 20 ms Opus packets.
std::vector<AudioPacket> tonePackets(double hz, double seconds) {
  auto encoder = OpusEncoder::make(1, 64'000);
  const auto frames = static_cast<std::size_t>(48'000 * seconds);
  auto buffer = AudioBuffer::make(48'000, 1, frames);
  for (std::size_t i = 0; i < frames; ++i)
    buffer->channel(0)[i] = static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000));
  return encoder->encode(*buffer);
}

// Sends the packets from a queue of their own at their 20 ms times plus a repeating jitter of up
// to 15 ms, leaving out every 20th (5 % loss).
class Feeder {
public:
  Feeder(std::shared_ptr<PCMPlayer> player, std::vector<AudioPacket> packets)
      : player_(std::move(player)), packets_(std::move(packets)) {}
  void start() {
    static constexpr int jitter[] = {0, 15, 3, 11, 0, 7, 14, 2};
    for (std::size_t i = 0; i < packets_.size(); ++i) {
      const auto due = milliseconds(20 * static_cast<int>(i) + jitter[i % 8]);
      timers_.push_back(queue_.after(due, [this, i] {
        if (i % 20 != 19)
          player_->enqueue(packets_[i]);
        ++sent_;
      }));
    }
  }
  bool done() const { return sent_.load() == packets_.size(); }

private:
  std::shared_ptr<PCMPlayer> player_;
  std::vector<AudioPacket> packets_;
  std::atomic<std::size_t> sent_{0};
  std::vector<TimerHandle> timers_;
  ThreadExecutor queue_{"device"};
};

class PCMPlayerPulseTest : public test::PulseTest<PCMPlayerPulseTest> {};

TEST_F(PCMPlayerPulseTest, PlaysAJitteryLossyToneAtItsPitchAndLevel) {
  PulseAudioEngine::Options options;
  options.client.server = server_->address();
  auto engine = PulseAudioEngine::make(options);
  auto player = PCMPlayer::make(*engine, 1, 48'000, 0.25);
  ASSERT_TRUE(player);
  engine->start();
  player->start();

  auto recording = server_->startRecording();
  ASSERT_TRUE(recording);
  Feeder feeder(player, tonePackets(440, 1.6));
  feeder.start();
  const auto recorded = recording->read(72'000); // 1.5 s from the sink's monitor
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(test::eventually([&] { return feeder.done(); }, std::chrono::seconds(10)));
  player->stop();
  engine->stop();

  // Past the start-up, over a lost packet or two, before the end of the tone.
  const std::vector<float> middle(recorded->begin() + 9'600, recorded->begin() + 67'200);
  const auto tone = test::measureTone(middle);
  EXPECT_NEAR(tone.frequency, 440, 5) << player->diagnostics();
  EXPECT_NEAR(tone.rms, 0.354, 0.03) << player->diagnostics();
  EXPECT_GE(tone.soundingShare, 0.75) << player->diagnostics();
  EXPECT_GE(player->decodedCount(), 70);
  EXPECT_EQ(player->failedCount(), 0);
}

TEST_F(PCMPlayerPulseTest, AServerThatDiesMidPlayGivesErrorsNotAHang) {
  std::string problem;
  auto own = test::PulseServer::start(problem);
  ASSERT_TRUE(own) << problem;
  testing::LogLines log;
  PulseAudioEngine::Options options;
  options.client.server = own->address();
  options.client.deadline = milliseconds(500);
  auto engine = PulseAudioEngine::make(options);
  auto player = PCMPlayer::make(*engine, 1, 48'000, 0.25);
  engine->start();
  player->start();
  const auto packets = tonePackets(440, 0.2);
  for (std::size_t i = 0; i < 5; ++i)
    player->enqueue(packets[i]);
  ASSERT_TRUE(test::eventually([&] { return player->queuedFrames() < 4'800; }));

  own->kill();
  ASSERT_TRUE(test::eventually([&] { return !engine->isRunning(); }, std::chrono::seconds(5)));
  // Every schedule now fails and takes its frames back: nothing grows.
  const auto queued = player->queuedFrames();
  for (std::size_t i = 5; i < packets.size(); ++i)
    player->enqueue(packets[i]);
  EXPECT_EQ(player->queuedFrames(), queued);
  player->stop();
  EXPECT_EQ(player->queuedFrames(), 0);
  engine->stop();
  EXPECT_THROW(engine->start(), AudioEngineError);
  log.stop();
  EXPECT_NE(player->diagnostics().find("engine running false"), std::string::npos);
  const auto caught = log.lines();
  ASSERT_FALSE(caught.empty());
  EXPECT_EQ(caught.front().rfind("Tamberlyn: caught tamberlyn::AudioEngineError: ", 0), 0u)
      << caught.front();
}

} // namespace
} // namespace tamberlyn
