// The microphone monitor on a private PulseAudio server: turned on and off over and over while
// another thread keeps feeding packets, it never uses a player that was dropped and never hangs;
// while on, the packets are heard.
#include "host/audio/microphone_monitor.h"
#include "kit/media/opus_codec.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/pulse_audio_engine.h"
#include "tests/platform/support/pulse_server.h"

#include <atomic>
#include <gtest/gtest.h>
#include <numbers>

namespace tamberlyn {
namespace {

class MicrophoneMonitorPulseTest : public test::PulseTest<MicrophoneMonitorPulseTest> {};

TEST_F(MicrophoneMonitorPulseTest, TogglingWhilePacketsArriveIsSafeAndHeardWhileOn) {
  AudioMicrophoneMonitor::Setup setup;
  setup.makeEngine = [] {
    PulseAudioEngine::Options options;
    options.client.server = server_->address();
    return PulseAudioEngine::make(options);
  };
  AudioMicrophoneMonitor monitor(setup);

  auto buffer = AudioBuffer::make(48'000, 1, 48'000);
  for (std::size_t i = 0; i < 48'000; ++i)
    buffer->channel(0)[i] = static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48'000));
  const auto packets = OpusEncoder::make(1, 32'000)->encode(*buffer);

  // The network queue delivers a packet every 20 ms, whatever the monitor is doing.
  ThreadExecutor network("network");
  std::atomic<std::size_t> fed{0};
  auto timer = network.every(std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                             Duration::zero(), [&] {
                               monitor.feed(packets[fed % packets.size()]);
                               ++fed;
                             });
  for (int round = 0; round < 10; ++round) {
    monitor.setEnabled(true);
    ASSERT_TRUE(monitor.monitoring());
    const auto before = fed.load();
    ASSERT_TRUE(test::eventually([&] { return fed.load() >= before + 3; }));
    monitor.setEnabled(false);
    ASSERT_FALSE(monitor.monitoring());
  }

  monitor.setEnabled(true);
  auto recording = server_->startRecording();
  ASSERT_TRUE(recording);
  const auto recorded = recording->read(48'000);
  ASSERT_TRUE(recorded);
  const auto tone = test::measureTone(*recorded);
  EXPECT_NEAR(tone.frequency, 440, 5);
  EXPECT_NEAR(tone.rms, 0.354, 0.05);
  timer.cancel();
  monitor.setEnabled(false);
  ASSERT_TRUE(monitor.lastPacket());
}

} // namespace
} // namespace tamberlyn
