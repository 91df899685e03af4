// The computer's sound from a private PulseAudio server: another program's tone is captured
// through its own playback stream even while the default sink is muted, and becomes Opus packets.
#include "host/capture/opus_sound_source.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/pulse_system_audio.h"
#include "tests/platform/support/pulse_server.h"
#include "tests/platform/support/tone_player.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <mutex>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

using test::TonePlayer;

class SystemSoundTest : public test::PulseTest<SystemSoundTest> {};

TEST_F(SystemSoundTest, AnotherProgramsToneIsCapturedWhileTheSinkIsMuted) {
  if (IsSkipped() || HasFatalFailure())
    return;
  PulseAudioClient::Options options;
  options.server = server_->address();
  auto control = PulseAudioClient::connect(options);
  control->setSinkMute(test::PulseServer::sinkName, true);

  testing::TempFolder folder;
  TonePlayer player(folder.path());
  ASSERT_TRUE(player.playing());

  auto capture = PulseSystemAudio::connect(options);
  ASSERT_TRUE(capture);
  ThreadExecutor audioQueue("test.capture.audio");
  std::shared_ptr<Executor> audio(&audioQueue, [](Executor*) {});
  auto source = OpusSoundSource::create(capture, audio);
  ASSERT_TRUE(source);

  // The mixed sound, as the encoder gets it, and the packets.
  std::mutex mutex;
  std::vector<AudioPacket> packets;
  ASSERT_TRUE(source->start([&](const AudioPacket& packet) {
    std::lock_guard lock(mutex);
    packets.push_back(packet);
  }));
  EXPECT_TRUE(test::eventually([&] { return capture->recordedStreams() == 1; }, 10s));
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return packets.size() >= 50; // a second of sound in 20 ms packets
      },
      15s));
  source->stop();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().encoding, AudioEncoding::opus);
    EXPECT_EQ(packets.front().channels, 2);
  }

  // Straight from the capture, the tone is at its level and pitch though nothing is heard.
  auto direct = PulseSystemAudio::connect(options);
  ASSERT_TRUE(direct);
  std::vector<float> left;
  ASSERT_TRUE(direct->start([&](const float* samples, std::size_t frames) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < frames; ++i)
      left.push_back(samples[i * 2]);
  }));
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return left.size() >= 48'000;
      },
      15s));
  direct->stop();
  std::lock_guard lock(mutex);
  const auto tone = test::measureTone(left);
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(tone.frequency, 440, 5);
}

} // namespace
} // namespace tamberlyn
