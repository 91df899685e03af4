#include "host/capture/deferred_system_audio.h"

#include <gtest/gtest.h>
#include <vector>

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
};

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
      std::vector<float> samples(2 * 480, 0.5f);
      server->onSound(samples.data(), 480);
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
