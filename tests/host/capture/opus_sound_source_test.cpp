#include "host/capture/deferred_system_audio.h"
#include "host/capture/opus_sound_source.h"
#include "kit/runtime/sim_scheduler.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

class FakeSystemAudio final : public SystemAudioCapture {
public:
  std::function<void(const float*, std::size_t)> onSound;
  int starts = 0;
  int stops = 0;
  bool start(std::function<void(const float*, std::size_t)> handler) override {
    ++starts;
    onSound = std::move(handler);
    return true;
  }
  void stop() override { ++stops; }
  void play(std::size_t frames) {
    std::vector<float> silence(frames * channels, 0.25f);
    onSound(silence.data(), frames);
  }
};

TEST(OpusSoundSourceTest, EncodesTwentyMillisecondPacketsAndDropsWhatItCannotKeepUpWith) {
  SimScheduler sim;
  auto audio = sim.makeQueue("audio");
  auto capture = std::make_shared<FakeSystemAudio>();
  auto source = OpusSoundSource::create(capture, audio);
  ASSERT_TRUE(source);
  std::vector<AudioPacket> packets;
  ASSERT_TRUE(source->start([&](const AudioPacket& packet) { packets.push_back(packet); }));

  capture->play(480 * 4); // 40 ms
  sim.runUntilIdle();
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_EQ(source->droppedFrames(), 0u);

  // The encoder's queue does not run for a second: only the newest half second is kept.
  for (int i = 0; i < 100; ++i)
    capture->play(480);
  EXPECT_EQ(source->droppedFrames(), 48'000u - OpusSoundSource::maximumBacklogFrames);
  sim.runUntilIdle();
  EXPECT_EQ(packets.size(), 2u + OpusSoundSource::maximumBacklogFrames / 960);
  EXPECT_EQ(packets.back().channels, 2);

  source->stop();
  EXPECT_EQ(capture->stops, 1);
}

// The sound server is reached when the stream's sound first starts, not when the stream is made,
// and once per stream: one that did not answer leaves the stream silent without asking again.
TEST(DeferredSystemAudioTest, ConnectsAtTheFirstStartOnceAndPassesTheSoundOn) {
  for (const bool serverAnswers : {true, false}) {
    SCOPED_TRACE(serverAnswers);
    auto server = std::make_shared<FakeSystemAudio>();
    int connects = 0;
    DeferredSystemAudio sound([&]() -> std::shared_ptr<SystemAudioCapture> {
      ++connects;
      return serverAnswers ? server : nullptr;
    });
    sound.stop();
    EXPECT_EQ(connects, 0);

    std::size_t heard = 0;
    EXPECT_EQ(sound.start([&](const float*, std::size_t frames) { heard += frames; }),
              serverAnswers);
    EXPECT_EQ(connects, 1);
    if (serverAnswers) {
      server->play(480);
      EXPECT_EQ(heard, 480u);
    }
    sound.stop();
    EXPECT_EQ(sound.start([](const float*, std::size_t) {}), serverAnswers);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(server->starts, serverAnswers ? 2 : 0);
    EXPECT_EQ(server->stops, serverAnswers ? 1 : 0);
  }
}

} // namespace
} // namespace tamberlyn
