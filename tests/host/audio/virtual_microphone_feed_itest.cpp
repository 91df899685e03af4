// The virtual microphone on private PulseAudio servers: the device's tone is recorded from the
// virtual source at its pitch and level; a feed sink that goes away takes the output with it (the
// tone never reaches the speakers) and the feed reopens once the device is back; a server that
// dies and comes back is found again by the feed on its own.
#include "host/audio/virtual_microphone_feed.h"
#include "kit/media/opus_codec.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "tests/platform/support/pulse_server.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <numbers>
#include <thread>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

std::vector<AudioPacket> tonePackets(double frequency, double amplitude) {
  auto buffer = AudioBuffer::make(48'000, 1, 48'000);
  for (std::size_t i = 0; i < 48'000; ++i)
    buffer->channel(0)[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 48'000));
  return OpusEncoder::make(1, 32'000)->encode(*buffer);
}

// The device's microphone: a packet every 20 ms from the network queue while it lives.
class DeviceTone {
public:
  explicit DeviceTone(VirtualMicrophoneFeed& feed) : packets_(tonePackets(440, 0.5)) {
    timer_ = network_.every(20ms, 20ms, Duration::zero(),
                            [this, &feed] { feed.write(packets_[next_++ % packets_.size()]); });
  }

private:
  std::vector<AudioPacket> packets_;
  std::size_t next_ = 0;
  ThreadExecutor network_{"network"};
  TimerHandle timer_;
};

struct Rig {
  explicit Rig(std::shared_ptr<VirtualMicrophoneSystem> system)
      : feed(AudioVirtualMicrophoneFeed::create(std::shared_ptr<Executor>(&queue, [](Executor*) {}),
                                                std::move(system))) {}
  ~Rig() {
    feed->stop();
    std::atomic<bool> done{false};
    queue.post([&] { done = true; });
    EXPECT_TRUE(test::eventually([&] { return done.load(); }));
  }
  bool running() {
    return test::eventually([&] { return feed->currentSamples() != nullptr; }, 20s);
  }
  ThreadExecutor queue{"meeting-devices"};
  std::shared_ptr<AudioVirtualMicrophoneFeed> feed;
};

class VirtualMicrophonePulseTest : public test::PulseTest<VirtualMicrophonePulseTest> {
protected:
  std::shared_ptr<PulseVirtualMicrophone> system() {
    PulseAudioClient::Options options;
    options.server = server_->address();
    return std::make_shared<PulseVirtualMicrophone>(options);
  }
  std::shared_ptr<PulseAudioClient> client() {
    PulseAudioClient::Options options;
    options.server = server_->address();
    return PulseAudioClient::connect(options);
  }
};

TEST_F(VirtualMicrophonePulseTest, InstallAddsExactlyTheTwoDevicesAndRemoveTakesThemAway) {
  auto pulse = client();
  const auto sinksBefore = pulse->sinks().size();
  const auto modules = PulseVirtualMicrophone::install(*pulse);
  const auto source = pulse->source(PulseVirtualMicrophone::microphoneUID);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->description, PulseVirtualMicrophone::microphoneName);
  EXPECT_EQ(source->channels, 1);
  EXPECT_EQ(source->sampleRate, 48'000u);
  const auto sink = pulse->sink(PulseVirtualMicrophone::feedSinkName);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->channels, 1);
  EXPECT_EQ(pulse->serverInfo().defaultSinkName, test::PulseServer::sinkName);
  EXPECT_EQ(system()->deviceID(PulseVirtualMicrophone::microphoneUID), source->index);

  PulseVirtualMicrophone::remove(*pulse, modules);
  EXPECT_FALSE(pulse->source(PulseVirtualMicrophone::microphoneUID));
  EXPECT_EQ(pulse->sinks().size(), sinksBefore);
  EXPECT_EQ(system()->deviceID(PulseVirtualMicrophone::microphoneUID), std::nullopt);
  // Without the feed sink an output cannot be opened.
  try {
    system()->openOutput(PulseVirtualMicrophone::microphoneUID, [](float*, std::size_t) {});
    ADD_FAILURE() << "an output opened without its device";
  } catch (const VirtualMicrophoneError& error) {
    EXPECT_EQ(error.code(), VirtualMicrophoneError::deviceMismatch);
  }
}

TEST_F(VirtualMicrophonePulseTest, DeviceToneIsRecordedFromTheVirtualMicrophone) {
  auto pulse = client();
  const auto modules = PulseVirtualMicrophone::install(*pulse);
  {
    Rig rig(system());
    rig.feed->start();
    ASSERT_TRUE(rig.running());
    DeviceTone tone(*rig.feed);
    auto recording = server_->startRecording(std::string(PulseVirtualMicrophone::microphoneUID));
    ASSERT_TRUE(recording);
    ASSERT_TRUE(recording->read(48'000 / 2)); // start-up
    const auto heard = recording->read(48'000);
    ASSERT_TRUE(heard);
    const auto measure = test::measureTone(*heard);
    EXPECT_NEAR(measure.frequency, 440, 5);
    EXPECT_NEAR(measure.rms, 0.5 / std::sqrt(2.0), 0.06);
    EXPECT_GT(measure.soundingShare, 0.9);
  }
  PulseVirtualMicrophone::remove(*pulse, modules);
}

// Where a tone is heard in a recording: its first and last 5 ms windows with sound, and the
// longest run of silent windows between them.
struct ToneSpan {
  static constexpr std::size_t window = 240;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  std::size_t longestGap = 0;
  Duration heard() const {
    return first ? std::chrono::microseconds((last - *first + 1) * window * 1'000'000 / 48'000)
                 : Duration::zero();
  }
  Duration gap() const {
    return std::chrono::microseconds(longestGap * window * 1'000'000 / 48'000);
  }
};

ToneSpan toneSpan(const std::vector<float>& samples) {
  ToneSpan span;
  std::size_t quiet = 0;
  for (std::size_t w = 0; (w + 1) * ToneSpan::window <= samples.size(); ++w) {
    float peak = 0;
    for (std::size_t i = w * ToneSpan::window; i < (w + 1) * ToneSpan::window; ++i)
      peak = std::max(peak, std::abs(samples[i]));
    if (peak < 0.05F) {
      ++quiet;
      continue;
    }
    if (span.first)
      span.longestGap = std::max(span.longestGap, quiet);
    else
      span.first = w;
    span.last = w;
    quiet = 0;
  }
  return span;
}

// A session as a meeting app that already records hears it: the device's tone starts with the
// session and the session ends right after its last packet.
TEST_F(VirtualMicrophonePulseTest, NothingOfASessionsToneIsLostAfterItsFirst200Milliseconds) {
  auto pulse = client();
  const auto modules = PulseVirtualMicrophone::install(*pulse);
  {
    auto recording = server_->startRecording(std::string(PulseVirtualMicrophone::microphoneUID));
    ASSERT_TRUE(recording);
    std::optional<std::vector<float>> heard;
    std::jthread listening([&] { heard = recording->read(48'000 * 3); });
    constexpr int packets = 75; // 1.5 s
    Duration senderLateness{};
    const auto tone = tonePackets(440, 0.5);
    {
      Rig rig(system());
      ThreadExecutor network{"network"};
      std::atomic<int> sent{0};
      // The longest this test's own sender left between two packets (read once it has stopped).
      std::chrono::steady_clock::time_point lastSent;
      Duration longestPause{};
      rig.feed->start();
      auto timer = network.every(Duration::zero(), 20ms, Duration::zero(), [&] {
        if (sent.load() >= packets)
          return;
        const auto now = std::chrono::steady_clock::now();
        if (sent.load() > 0)
          longestPause = std::max(longestPause, Duration(now - lastSent));
        lastSent = now;
        rig.feed->write(tone[static_cast<std::size_t>(sent++) % tone.size()]);
      });
      ASSERT_TRUE(test::eventually([&] { return sent.load() == packets; }, 20s));
      timer.cancel();
      senderLateness = std::max(Duration::zero(), longestPause - Duration(20ms));
      rig.feed->stop();
      // The output plays what it still holds, then closes.
      EXPECT_TRUE(test::eventually([&] { return rig.feed->currentSamples() == nullptr; }));
    }
    listening.join();
    ASSERT_TRUE(heard);
    const auto span = toneSpan(*heard);
    ASSERT_TRUE(span.first) << "the tone was not heard at all";
    // Packets this test's own sender sends late on a loaded machine may cost up to what the feed
    // lets a packet be late (60 ms) before it moves on, beyond what the sender itself paused; what
    // was lost before (the sink's wake, the end) cost far more.
    EXPECT_LE(span.gap(), 60ms + senderLateness)
        << "a gap of " << span.gap().count() / 1'000'000 << " ms, the sender "
        << std::chrono::duration_cast<std::chrono::milliseconds>(senderLateness).count()
        << " ms late";
    EXPECT_GE(span.heard(), 1500ms - 200ms)
        << "heard " << span.heard().count() / 1'000'000 << " ms of 1500";
  }
  PulseVirtualMicrophone::remove(*pulse, modules);
}

TEST_F(VirtualMicrophonePulseTest, LostFeedSinkNeverPlaysOnTheSpeakersAndIsReopenedWhenBack) {
  auto pulse = client();
  auto modules = PulseVirtualMicrophone::install(*pulse);
  Rig rig(system());
  rig.feed->start();
  ASSERT_TRUE(rig.running());
  DeviceTone tone(*rig.feed);
  const auto firstRing = rig.feed->currentSamples();
  PulseVirtualMicrophone::remove(*pulse, modules);
  // The server may not move the pinned stream to the default output: the speakers stay silent.
  auto speakers = server_->startRecording();
  ASSERT_TRUE(speakers);
  const auto room = speakers->read(48'000 / 2);
  ASSERT_TRUE(room);
  EXPECT_EQ(test::measureTone(*room).soundingShare, 0.0);
  ASSERT_TRUE(test::eventually([&] { return rig.feed->currentSamples() == nullptr; }, 10s));

  modules = PulseVirtualMicrophone::install(*pulse);
  ASSERT_TRUE(test::eventually(
      [&] {
        auto ring = rig.feed->currentSamples();
        return ring && ring != firstRing;
      },
      20s));
  const auto heard = server_->record(48'000, std::string(PulseVirtualMicrophone::microphoneUID));
  ASSERT_TRUE(heard);
  EXPECT_NEAR(test::measureTone(*heard).frequency, 440, 5);
  PulseVirtualMicrophone::remove(*pulse, modules);
}

// A server that dies and comes back (on the same address) is found again without help.
TEST(VirtualMicrophoneRestartTest, FeedReopensOnARestartedServer) {
  std::string problem;
  auto server = test::PulseServer::start(problem);
  if (!server) {
    if (test::runningInCI())
      FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  // The feed knows the server by a link that the restart points at the new server's socket.
  const auto link = server->folder().parent_path() /
                    ("tamberlyn-restart-" + std::to_string(::getpid()) + ".socket");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(server->folder() / "native", link);
  PulseAudioClient::Options options;
  options.server = "unix:" + link.string();
  options.deadline = 2s;
  auto install = [&] {
    auto pulse = PulseAudioClient::connect(options);
    (void)PulseVirtualMicrophone::install(*pulse);
  };
  install();
  Rig rig(std::make_shared<PulseVirtualMicrophone>(options));
  rig.feed->start();
  ASSERT_TRUE(rig.running());
  DeviceTone tone(*rig.feed);
  const auto firstRing = rig.feed->currentSamples();

  server->kill();
  ASSERT_TRUE(test::eventually([&] { return rig.feed->currentSamples() == nullptr; }, 10s));
  server.reset();
  auto restarted = test::PulseServer::start(problem);
  ASSERT_TRUE(restarted) << problem;
  const auto next = link.string() + ".next";
  std::filesystem::remove(next);
  std::filesystem::create_symlink(restarted->folder() / "native", next);
  std::filesystem::rename(next, link);
  install();
  ASSERT_TRUE(test::eventually(
      [&] {
        auto ring = rig.feed->currentSamples();
        return ring && ring != firstRing;
      },
      20s));
  const auto heard = restarted->record(48'000, std::string(PulseVirtualMicrophone::microphoneUID));
  ASSERT_TRUE(heard);
  EXPECT_NEAR(test::measureTone(*heard).frequency, 440, 5);
  std::filesystem::remove(link);
}

} // namespace
} // namespace tamberlyn
