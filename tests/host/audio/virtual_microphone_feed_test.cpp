// The virtual-microphone feed without a sound server: the ring's fill, drop, wrap and layout rules,
// and the watchdog's generations, back-off and log lines on virtual time.
#include "host/audio/virtual_microphone_feed.h"
#include "kit/runtime/log.h"
#include "kit/runtime/sim_scheduler.h"

#include <gtest/gtest.h>
#include <numeric>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;

// Each sample is stored as two bytes, low byte first: 1000 (0x03E8) becomes E8 03. With zero
// channels the product is 0, so the packet has no samples at all.
AudioPacket pcmPacket(std::uint8_t channels, std::uint32_t rate, std::size_t frames,
                      std::int16_t value = 1000) {
  AudioPacket packet;
  packet.encoding = AudioEncoding::pcm16;
  packet.channels = channels;
  packet.sampleRate = rate;
  for (std::size_t i = 0; i < frames * channels; ++i) {
    packet.samples.push_back(static_cast<std::uint8_t>(value & 0xff));
    packet.samples.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
  }
  return packet;
}

// Gives consecutive values, so a lost, repeated or misplaced sample shows up in a plain vector
// comparison. The values used here are whole numbers small enough for a float to hold exactly.
std::vector<float> ramp(std::size_t count, float first) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

TEST(MicrophoneSamples, FillsToTwoHundredMillisecondsAndDropsWholePackets) {
  MicrophoneSamples samples;
  const auto packet = pcmPacket(1, 48'000, 960);
  for (int i = 0; i < 10; ++i)
    samples.write(packet);
  // Ten packets of 960 samples at 48 kHz make 9,600 samples, which is 200 ms and the ring's full
  // capacity.
  EXPECT_EQ(samples.unread(), 9'600u);
  // An eleventh packet finds no room and is dropped whole; what is already waiting stays, as the
  // oldest sample read below still comes from the first packet.
  samples.write(packet);
  EXPECT_EQ(samples.unread(), 9'600u);
  std::vector<float> out(960);
  samples.read(out.data(), out.size());
  EXPECT_FLOAT_EQ(out.front(), 1000.0F / 32768.0F);
  // The read freed exactly 960 places, so one whole packet fits again.
  samples.write(packet);
  EXPECT_EQ(samples.unread(), 9'600u);
}

TEST(MicrophoneSamples, IgnoresOtherLayouts) {
  struct Case {
    std::uint8_t channels;
    std::uint32_t rate;
  };
  // Each case differs from mono at 48 kHz in one respect only, so each rejection has a single
  // cause.
  for (const auto& c : {Case{2, 48'000}, Case{1, 44'100}, Case{0, 48'000}}) {
    MicrophoneSamples samples;
    samples.write(pcmPacket(c.channels, c.rate, 960));
    EXPECT_EQ(samples.unread(), 0u) << int(c.channels) << " " << c.rate;
  }
  // Channel count and rate are acceptable here, which leaves the encoding and its three bytes as
  // the only reason for nothing to arrive.
  MicrophoneSamples samples;
  AudioPacket garbage;
  garbage.encoding = AudioEncoding::opus;
  garbage.channels = 1;
  garbage.sampleRate = 48'000;
  garbage.samples = {0xff, 0xff, 0xff};
  samples.write(garbage);
  EXPECT_EQ(samples.unread(), 0u);
}

TEST(MicrophoneSamples, ShortReadsEndInZerosAndWritesWrapInOrder) {
  MicrophoneSamples samples;
  const auto first = ramp(500, 1);
  samples.writeSamples(first.data(), first.size());
  // The buffer starts at -1 so that the 460 zeros at its end must have been written by the read.
  std::vector<float> out(960, -1.0F);
  samples.read(out.data(), out.size());
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 500), first);
  EXPECT_TRUE(std::all_of(out.begin() + 500, out.end(), [](float v) { return v == 0.0F; }));
  // A short read consumes the 500 samples that existed, not the 960 asked for; otherwise the
  // unread count would be wrong from here on.
  EXPECT_EQ(samples.unread(), 0u);

  // Head now sits at 500: 9,400 samples reach the end, the rest wraps to index 0.
  const auto big = ramp(9'600, 10);
  samples.writeSamples(big.data(), big.size());
  std::vector<float> back(9'600);
  samples.read(back.data(), back.size());
  EXPECT_EQ(back, big);
}

// Stands in for the sound server. A test sets whether the device exists and whether opening fails,
// and plays the server's part by calling the pull function that the feed handed over.
class FakeMicrophoneSystem final : public VirtualMicrophoneSystem {
public:
  struct Output final : VirtualMicrophoneOutput {
    explicit Output(std::shared_ptr<bool> running) : running_(std::move(running)) {}
    bool isRunning() const override { return *running_; }
    // Shared with the fake system, so a test can end the output after the feed has taken ownership
    // of it.
    std::shared_ptr<bool> running_;
  };

  std::optional<std::uint32_t> deviceID(std::string_view uid) override {
    EXPECT_EQ(uid, AudioVirtualMicrophoneFeed::deviceUID);
    if (!present)
      return std::nullopt;
    return 77;
  }
  std::unique_ptr<VirtualMicrophoneOutput> openOutput(std::string_view, Pull pull) override {
    // Counted before the possible throw, so failed openings count as attempts too. An absent
    // device never gets this far and leaves the count unchanged.
    ++opens;
    if (openError)
      throw VirtualMicrophoneError(*openError, "busy");
    lastPull = std::move(pull);
    // Each output gets its own flag, so a reopened output starts running while the old one stays
    // stopped.
    running = std::make_shared<bool>(true);
    return std::make_unique<Output>(running);
  }

  bool present = true;
  std::optional<int> openError;
  int opens = 0;
  Pull lastPull;
  std::shared_ptr<bool> running;
};

class VirtualMicrophoneFeedTest : public ::testing::Test {
protected:
  VirtualMicrophoneFeedTest() {
    // The sink is global to the process and captures this fixture, so the destructor must put the
    // previous one back before the members are destroyed. Only the feed's category is kept, which
    // lets tests compare the whole list.
    previousSink_ = Log::setSink([this](const LogRecord& record) {
      if (record.category == AudioVirtualMicrophoneFeed::logCategory)
        lines.push_back(record.message);
    });
  }
  ~VirtualMicrophoneFeedTest() override { Log::setSink(std::move(previousSink_)); }

  // Advances in steps of 0.1 s and notes the virtual times at which outputs were attempted.
  std::vector<int> attemptTimes(Duration span) {
    // Times count from this call and are noted at the end of a 100 ms step. Several attempts
    // within one step give one entry.
    std::vector<int> times;
    int seen = system->opens;
    const auto begin = sim.now();
    for (Duration t{}; t < span; t += milliseconds(100)) {
      sim.advance(milliseconds(100));
      if (system->opens != seen) {
        seen = system->opens;
        times.push_back(
            static_cast<int>(std::chrono::duration_cast<milliseconds>(sim.now() - begin).count()));
      }
    }
    return times;
  }

  // Declared first and so destroyed last, after the queue and the feed that were built on it.
  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("meeting-devices");
  std::shared_ptr<FakeMicrophoneSystem> system = std::make_shared<FakeMicrophoneSystem>();
  std::shared_ptr<AudioVirtualMicrophoneFeed> feed =
      AudioVirtualMicrophoneFeed::create(queue, system);
  std::vector<std::string> lines;
  Log::Sink previousSink_;
};

TEST_F(VirtualMicrophoneFeedTest, StartOpensOutputAndPacketsReachItsPull) {
  feed->start();
  // The start does its work on the queue, so nothing is opened until the scheduler runs.
  sim.runUntilIdle();
  ASSERT_EQ(system->opens, 1);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(AudioVirtualMicrophoneFeed::startedLine)});
  // The output plays once its cushion of two packets waits.
  feed->write(pcmPacket(1, 48'000, 960, 16384));
  feed->write(pcmPacket(1, 48'000, 960, 16384));
  std::vector<float> pulled(960);
  // Takes 960 of the 1,920 waiting samples. The remaining 960 are the 20 ms that the stop further
  // down has to let play out; 16384 / 32768 gives the expected 0.5.
  system->lastPull(pulled.data(), pulled.size());
  EXPECT_FLOAT_EQ(pulled[0], 0.5F);
  // A running output is checked every second and left alone.
  sim.advance(std::chrono::seconds(5));
  EXPECT_EQ(system->opens, 1);

  // A stop lets the output play what it holds (20 ms here) and the server's buffer, then closes.
  feed->stop();
  sim.runUntilIdle();
  EXPECT_NE(feed->currentSamples(), nullptr);
  // Stops one millisecond short of the end of the drain, so the two checks around the next step
  // pin the closing time exactly.
  sim.advance(milliseconds(20) + AudioVirtualMicrophoneFeed::drainMargin - milliseconds(1));
  EXPECT_NE(feed->currentSamples(), nullptr);
  sim.advance(milliseconds(1));
  EXPECT_EQ(feed->currentSamples(), nullptr);
  feed->write(pcmPacket(1, 48'000, 960)); // no writer: nothing happens
  sim.advance(std::chrono::seconds(5));
  EXPECT_EQ(system->opens, 1);
}

TEST_F(VirtualMicrophoneFeedTest,
       PacketsFromTheStartWaitForTheOutputAndAStartDuringTheDrainKeepsIt) {
  // The sound server is slow to answer: the first output attempt fails, the next opens.
  system->openError = -1;
  feed->start();
  sim.runUntilIdle();
  EXPECT_EQ(feed->currentSamples(), nullptr);
  const auto first = ramp(960, 1);
  const auto second = ramp(960, 2'000);
  // The two packets differ in value, 0.25 and 0.5 after conversion, so the first pulled sample
  // tells which one was played first. Together they also fill the two-packet cushion.
  feed->write(pcmPacket(1, 48'000, 960, 8192));
  feed->write(pcmPacket(1, 48'000, 960, 16384));
  system->openError.reset();
  // 400 ms is the first retry delay after a failed opening.
  sim.advance(milliseconds(400));
  ASSERT_NE(feed->currentSamples(), nullptr);
  std::vector<float> pulled(960);
  system->lastPull(pulled.data(), pulled.size());
  EXPECT_FLOAT_EQ(pulled[0], 0.25F) << "the packets from before the output are played";

  // Stopped and started again before the drain ended: the same output goes on.
  const auto ring = feed->currentSamples();
  feed->stop();
  sim.runUntilIdle();
  feed->start();
  sim.advance(std::chrono::seconds(2));
  EXPECT_EQ(feed->currentSamples(), ring);
  // One failed and one successful opening; the second start added none.
  EXPECT_EQ(system->opens, 2);
}

TEST(MicrophoneSamples, PullsWaitForTheCushionAndNeverPlayMoreThanSixtyMillisecondsLate) {
  MicrophoneSamples samples;
  std::vector<float> out(960, -1.0F);
  const auto one = ramp(960, 1);
  samples.writeSamples(one.data(), one.size());
  // Unlike a plain read, a pull holds back until two packets wait: it writes silence and leaves
  // the 960 samples in the ring.
  samples.pull(out.data(), out.size());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0F; }))
      << "one packet is no cushion yet";
  EXPECT_EQ(samples.unread(), 960u);
  const auto two = ramp(960, 1'000);
  samples.writeSamples(two.data(), two.size());
  samples.pull(out.data(), out.size());
  EXPECT_EQ(out, one);

  // Five packets piled up while the server did not pull: the oldest two go, three are played.
  for (int i = 0; i < 4; ++i) {
    // The packets start 10,000 apart and are 960 long, so their values never overlap and the first
    // one identifies the packet.
    const auto more = ramp(960, 10'000.0F * static_cast<float>(i + 1));
    samples.writeSamples(more.data(), more.size());
  }
  EXPECT_EQ(samples.unread(), 4'800u);
  // 4,800 samples are 100 ms. The pull first discards 1,920 to get down to 60 ms, namely the
  // packets starting at 1,000 and 10,000, then plays the one starting at 20,000 and leaves 1,920.
  samples.pull(out.data(), out.size());
  EXPECT_EQ(out, ramp(960, 20'000));
  EXPECT_EQ(samples.unread(), 1'920u);

  // Running dry plays what is left, then waits for the cushion again.
  samples.pull(out.data(), out.size());
  // Only 960 samples are left at this point, yet they are played: the cushion is needed to begin,
  // not to continue.
  samples.pull(out.data(), out.size());
  samples.pull(out.data(), out.size()); // nothing left: dry
  samples.writeSamples(one.data(), one.size());
  samples.pull(out.data(), out.size());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0F; }));
}

TEST_F(VirtualMicrophoneFeedTest, AbsentDeviceBacksOffAndLogsTheFirstFailureOnce) {
  system->present = false;
  feed->start();
  sim.runUntilIdle();
  EXPECT_EQ(system->opens, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Could not start the virtual microphone output: The virtual microphone is "
                      "not present");
  // Retries at +0.4, +0.8, +1.2, +1.6, +2.0, +2.0 s: opens happen once the device appears.
  system->present = true;
  // The device is present from here on, so each retry reaches the opening and is counted even
  // though it fails.
  system->openError = -1;
  const auto times = attemptTimes(std::chrono::milliseconds(9'200));
  EXPECT_EQ(times, (std::vector<int>{400, 1'200, 2'400, 4'000, 6'000, 8'000}));
  // The cause changed from an absent device to a busy one, but repeated failures after the first
  // stay out of the log.
  EXPECT_EQ(lines.size(), 1u);
  system->openError.reset();
  // The attempt after 8,000 ms is due at 10,000; 9,200 ms have passed, so two more seconds include
  // it.
  sim.advance(std::chrono::seconds(2));
  EXPECT_NE(feed->currentSamples(), nullptr);
  EXPECT_EQ(lines.back(), AudioVirtualMicrophoneFeed::startedLine);
}

TEST_F(VirtualMicrophoneFeedTest, StoppedOutputIsReopenedWithinASecond) {
  feed->start();
  sim.runUntilIdle();
  const auto firstRing = feed->currentSamples();
  *system->running = false;
  // The once-a-second check notices that the output no longer runs and opens a new one, with a new
  // ring, in the same second.
  sim.advance(std::chrono::seconds(1));
  EXPECT_EQ(system->opens, 2);
  EXPECT_NE(feed->currentSamples(), firstRing);
  EXPECT_EQ(lines,
            (std::vector<std::string>{std::string(AudioVirtualMicrophoneFeed::startedLine),
                                      std::string(AudioVirtualMicrophoneFeed::stoppedLine),
                                      std::string(AudioVirtualMicrophoneFeed::startedLine)}));
}

TEST_F(VirtualMicrophoneFeedTest, OnlyTheNewestGenerationWatches) {
  system->present = false;
  feed->start();
  feed->stop();
  feed->start();
  // Start, stop and start were all queued before any of them ran. The two log lines show that the
  // first failure is logged once per start, not once per feed.
  sim.runUntilIdle();
  // Two starts each tried once at once; afterwards one watchdog retries on the back-off alone.
  EXPECT_EQ(lines.size(), 2u);
  system->present = true;
  system->openError = -1;
  EXPECT_EQ(attemptTimes(std::chrono::milliseconds(2'500)), (std::vector<int>{400, 1'200, 2'400}));
  // Stops while a retry is pending. The ten seconds that follow are five times the longest
  // back-off delay, so a surviving watchdog would show.
  feed->stop();
  sim.runUntilIdle();
  EXPECT_EQ(attemptTimes(std::chrono::seconds(10)), std::vector<int>{});
}

} // namespace
} // namespace tamberlyn
