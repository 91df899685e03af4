/*
 * Runs the screen streamer against fake capture, encoder and sound sources on virtual time, and
 * checks its size and rate rules as plain functions. A frame goes from the capture's handler
 * through the streamer's pacing to the fake encoder, which logs it and at once returns a packet
 * that lands in the fixture. The fixture shares the capture and the encoder log with the streamer,
 * so tests can both cause events and read their effects. A test must start a streamer before it
 * delivers a frame, because the handlers are set by that start.
 */
#include "host/capture/screen_streamer.h"
#include "kit/runtime/sim_scheduler.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Records what the streamer asks for and keeps its handlers, through which a test delivers frames
// or ends the capture.
class FakeCapture final : public ScreenCaptureSource {
public:
  std::optional<Target> target = Target{77, 640, 400};
  int queriesBeforeFound = 0;
  int queries = 0;
  std::optional<std::string> startError;
  std::optional<Configuration> started;
  Handlers handlers;
  std::vector<std::pair<std::int64_t, std::int64_t>> updates;
  int stops = 0;

  std::optional<Target> findDisplay(std::optional<std::uint32_t>) override {
    ++queries;
    // The first `queriesBeforeFound` queries find nothing. The count runs on across streamers, so
    // a later test step has to add to it instead of starting from zero.
    if (queries <= queriesBeforeFound)
      return std::nullopt;
    return target;
  }
  std::optional<std::string> start(const Configuration& configuration, Handlers h) override {
    // A refused start records neither configuration nor handlers, so `started` tells whether a
    // start succeeded.
    if (startError)
      return startError;
    started = configuration;
    handlers = std::move(h);
    return std::nullopt;
  }
  void update(std::int64_t width, std::int64_t height) override {
    updates.emplace_back(width, height);
  }
  void stop() override { ++stops; }
};

// Lives outside the encoders, so the record goes on when the streamer replaces one encoder with
// another.
struct EncoderLog {
  struct Encode {
    // Kept for comparing identity only; it does not keep the frame alive.
    const CapturedFrame* frame;
    std::int64_t micros;
    int width;
  };
  std::vector<Encode> encodes;
  std::vector<std::int64_t> bitRates;
  int keyframeRequests = 0;
  int made = 0;
  std::int64_t createdRate = 0;
  int createdFps = 0;
  bool failCreation = false;
};

// Answers each frame with exactly one packet before returning, so encodes and delivered packets
// can be compared directly.
class FakeEncoder final : public FrameEncoder {
public:
  FakeEncoder(std::shared_ptr<EncoderLog> log, int width, int height,
              std::function<void(const VideoPacket&)> onPacket)
      : log_(std::move(log)), width_(width), height_(height), onPacket_(std::move(onPacket)) {}
  void encode(const CapturedFrame& frame, std::int64_t micros) override {
    log_->encodes.push_back({&frame, micros, width_});
    VideoPacket packet;
    packet.presentationMicros = micros;
    onPacket_(packet);
  }
  void requestKeyframe() override { ++log_->keyframeRequests; }
  void setBitRate(std::int64_t rate) override { log_->bitRates.push_back(rate); }
  int width() const override { return width_; }
  int height() const override { return height_; }

private:
  std::shared_ptr<EncoderLog> log_;
  int width_;
  int height_;
  std::function<void(const VideoPacket&)> onPacket_;
};

class FakeSound final : public SoundCaptureSource {
public:
  // Stays empty until the streamer starts the sound, which makes it the sign of that start.
  std::function<void(const AudioPacket&)> onPacket;
  int stops = 0;
  bool start(std::function<void(const AudioPacket&)> handler) override {
    onPacket = std::move(handler);
    return true;
  }
  void stop() override { ++stops; }
};

class ScreenStreamerTest : public ::testing::Test {
protected:
  ScreenStreamerTest() {
    sim.advance(100s); // uptime well past 0, as on a running computer
  }

  std::shared_ptr<CaptureScreenStreamer> make(std::shared_ptr<SoundCaptureSource> sound = {}) {
    CaptureScreenStreamer::Dependencies deps;
    deps.videoQueue = video;
    deps.audioQueue = audio;
    deps.capture = capture;
    deps.sound = std::move(sound);
    deps.makeEncoder =
        [log = encoderLog](
            VideoCodec, int w, int h, std::int64_t rate, int fps, int interval,
            std::function<void(const VideoPacket&)> onPacket) -> std::unique_ptr<FrameEncoder> {
      // Checked at each creation, so encoders made after a change of scale must have the same
      // keyframe interval too.
      EXPECT_EQ(interval, 60);
      if (log->failCreation)
        throw std::runtime_error("encoder refused");
      ++log->made;
      log->createdRate = rate;
      log->createdFps = fps;
      return std::make_unique<FakeEncoder>(log, w, h, std::move(onPacket));
    };
    auto streamer = CaptureScreenStreamer::create(std::move(deps));
    ScreenStreamer::Callbacks callbacks;
    callbacks.configuration = [this](const ScreenStreamer::Configuration& c) {
      configurations.push_back(c);
    };
    callbacks.video = [this](const VideoPacket& packet) { packets.push_back(packet); };
    callbacks.audio = [this](const AudioPacket&) { ++audioPackets; };
    callbacks.stopped = [this](const std::string& error) { stops.push_back(error); };
    streamer->setCallbacks(std::move(callbacks));
    return streamer;
  }

  // The outer optional is empty while the completion has not been called, the inner one when the
  // start succeeded. The completion writes to a local here, so this suits starts that finish
  // without waiting; those that wait for a display call the streamer directly.
  std::optional<std::optional<std::string>> start(CaptureScreenStreamer& streamer,
                                                  std::int64_t maxSide = 0, std::int64_t fps = 60,
                                                  ScreenStreamer::BitRateAdjuster adjuster = {}) {
    std::optional<std::optional<std::string>> result;
    streamer.start(maxSide, std::nullopt, fps, true, std::move(adjuster),
                   [&result](std::optional<std::string> error) { result = std::move(error); });
    sim.runUntilIdle();
    return result;
  }

  // Needs a started capture. Each call makes a new object, so a test can tell by its address which
  // frame was encoded.
  std::shared_ptr<const CapturedFrame> frame(int w = 640, int h = 400) {
    auto made = CapturedFrame::make(w, h);
    capture->handlers.frame(made);
    return made;
  }

  SimScheduler sim;
  std::shared_ptr<Executor> video = sim.makeQueue("video");
  std::shared_ptr<Executor> audio = sim.makeQueue("audio");
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<EncoderLog> encoderLog = std::make_shared<EncoderLog>();
  std::vector<ScreenStreamer::Configuration> configurations;
  std::vector<VideoPacket> packets;
  std::vector<std::string> stops;
  int audioPackets = 0;
};

TEST(ScreenStreamerRulesTest, CaptureSizes) {
  struct Case {
    // `maximum` limits the longer side and 0 means no limit; a picture is never enlarged to reach
    // it. Sides are rounded down to even numbers and are at least 2: 15x22 with maximum 14 gives
    // 15 × 14 / 22 = 9.5, hence 8.
    std::int64_t w, h, maximum, expectW, expectH;
  };
  const Case cases[] = {
      {3024, 1964, 2560, 2560, 1662},
      {3024, 1964, 0, 3024, 1964},
      {3024, 1964, 4000, 3024, 1964},
      {1921, 1081, 0, 1920, 1080},
      {1, 2, 0, 2, 2},
      {15, 22, 14, 8, 14},
      // A double's side × (max ÷ long) comes out one pixel short here; whole numbers do not.
      {44, 20, 30, 30, 12},
      {1920, 1080, 640, 640, 360},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CaptureScreenStreamer::captureSize(c.w, c.h, c.maximum),
              (CaptureScreenStreamer::Size{c.expectW, c.expectH}))
        << c.w << "x" << c.h << " max " << c.maximum;
}

TEST(ScreenStreamerRulesTest, FrameRatesAndBitRates) {
  EXPECT_EQ(CaptureScreenStreamer::maxFrameRateFor(120, 3456, 2234), 120);
  // Two more rows are enough to bring 120 down to 60. Rates in between are lowered to a step as
  // well: 59 below becomes 30.
  EXPECT_EQ(CaptureScreenStreamer::maxFrameRateFor(120, 3456, 2236), 60);
  EXPECT_EQ(CaptureScreenStreamer::maxFrameRateFor(60, 640, 400), 60);
  EXPECT_EQ(CaptureScreenStreamer::maxFrameRateFor(59, 640, 400), 30);

  // The middle two follow the pixel count: 2560 × 1600 × 9 = 36,864,000 at 120 frames and 3840 ×
  // 2160 × 4 = 33,177,600 at 30. The last would be 132,710,400 at that same 9 and is capped at
  // 100,000,000; small pictures get no less than 8,000,000.
  EXPECT_EQ(CaptureScreenStreamer::initialBitRate(1280, 720, 60), 8'000'000);
  EXPECT_EQ(CaptureScreenStreamer::initialBitRate(2560, 1600, 120), 36'864'000);
  EXPECT_EQ(CaptureScreenStreamer::initialBitRate(3840, 2160, 30), 33'177'600);
  EXPECT_EQ(CaptureScreenStreamer::initialBitRate(5120, 2880, 120), 100'000'000);

  // A limit belongs to the higher step: exactly 12,000,000 still allows 120, one bit less gives
  // 60. The second argument caps the result, as the last case shows.
  EXPECT_EQ(CaptureScreenStreamer::pacingFrameRate(12'000'000, 120), 120);
  EXPECT_EQ(CaptureScreenStreamer::pacingFrameRate(11'999'999, 120), 60);
  EXPECT_EQ(CaptureScreenStreamer::pacingFrameRate(1'499'999, 120), 15);
  EXPECT_EQ(CaptureScreenStreamer::pacingFrameRate(3'999'999, 120), 30);
  EXPECT_EQ(CaptureScreenStreamer::pacingFrameRate(8'000'000, 30), 30);
}

TEST_F(ScreenStreamerTest, StartConfiguresOnceWithTheCapturedDisplay) {
  auto streamer = make();
  auto result = start(*streamer, 0, 60, [](std::int64_t proposed) { return proposed / 2; });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_EQ(configurations[0], (ScreenStreamer::Configuration{640, 400, VideoCodec::hevc, 77}));
  // The adjuster changes only what the encoder gets: 8,000,000 is proposed and stays the maximum,
  // while half of it is used.
  EXPECT_EQ(streamer->maximumBitRate(), 8'000'000);
  EXPECT_EQ(encoderLog->createdRate, 4'000'000);
  EXPECT_EQ(encoderLog->createdFps, 60);
  ASSERT_TRUE(capture->started);
  EXPECT_EQ(capture->started->width, 640);
  EXPECT_TRUE(capture->started->showsCursor);
}

TEST_F(ScreenStreamerTest, NoDisplayAfterTenQueries) {
  capture->queriesBeforeFound = 100;
  auto streamer = make();
  std::optional<std::optional<std::string>> result;
  streamer->start(0, 5, 60, true, {}, [&](std::optional<std::string> e) { result = e; });
  // Ten queries, the first at once and the others 200 ms apart, would end at 1,800 ms; one
  // millisecond earlier there must be no answer yet.
  sim.advance(1799ms);
  EXPECT_FALSE(result);
  sim.advance(1ms);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, ScreenStreamer::noDisplayMessage);
  EXPECT_EQ(capture->queries, 10);
  EXPECT_TRUE(configurations.empty());

  // A display that shows up in time is taken.
  capture->queriesBeforeFound = capture->queries + 3;
  auto later = make();
  std::optional<std::optional<std::string>> second;
  later->start(0, std::nullopt, 60, true, {}, [&](std::optional<std::string> e) { second = e; });
  sim.advance(600ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(ScreenStreamerTest, StartFailuresAreReported) {
  encoderLog->failCreation = true;
  auto streamer = make();
  EXPECT_EQ(start(*streamer), std::optional<std::optional<std::string>>("encoder refused"));
  // The capture had started first, so its first grab overlaps the encoder's opening: a refused
  // encoder stops it again.
  EXPECT_TRUE(capture->started);
  EXPECT_EQ(capture->stops, 1);
  EXPECT_TRUE(configurations.empty());
  encoderLog->failCreation = false;
  capture->startError = "capture refused";
  auto other = make();
  EXPECT_EQ(start(*other), std::optional<std::optional<std::string>>("capture refused"));
}

TEST_F(ScreenStreamerTest, FramesFasterThanTheIntervalCoalesceIntoOneTrailingEncode) {
  auto streamer = make();
  start(*streamer);
  frame();
  sim.advance(5ms);
  frame();
  sim.advance(5ms);
  const auto third = frame();
  ASSERT_EQ(encoderLog->encodes.size(), 1u); // the first at once
  sim.advance(6ms);                          // 1/60 s after the first
  sim.runUntilIdle();
  sim.advance(1ms);
  // 17 ms have passed and the interval is about 16.7 ms. The second frame was replaced by the
  // third while waiting and is never encoded.
  ASSERT_EQ(encoderLog->encodes.size(), 2u);
  EXPECT_EQ(encoderLog->encodes[1].frame, third.get());
  EXPECT_EQ(packets.size(), 2u);
}

TEST_F(ScreenStreamerTest, AChangeJustAfterARefinementIsEncodedAtOnce) {
  auto streamer = make();
  start(*streamer);
  frame();
  sim.advance(CaptureScreenStreamer::refineInterval);
  ASSERT_EQ(encoderLog->encodes.size(), 2u); // the picture, then its first refinement
  // A refinement does not start a new interval for real changes; if it did, this frame would wait
  // another 15 ms or so.
  sim.advance(1ms);
  const auto change = frame();
  sim.runUntilIdle();
  ASSERT_EQ(encoderLog->encodes.size(), 3u);
  EXPECT_EQ(encoderLog->encodes[2].frame, change.get());
  // A second change within the interval after that one still waits for it.
  sim.advance(1ms);
  frame();
  sim.runUntilIdle();
  EXPECT_EQ(encoderLog->encodes.size(), 3u);
}

TEST_F(ScreenStreamerTest, AStillPictureIsRefinedEightTimes) {
  auto streamer = make();
  start(*streamer);
  frame();
  sim.advance(10s);
  // The picture itself and eight refinements, which take 8 × 150 ms = 1.2 s; the rest of the ten
  // seconds adds nothing.
  ASSERT_EQ(encoderLog->encodes.size(), 9u);
  for (std::size_t i = 1; i < encoderLog->encodes.size(); ++i)
    EXPECT_EQ(encoderLog->encodes[i].micros - encoderLog->encodes[i - 1].micros, 150'000);
  // A keyframe request restarts the count, encoding at once.
  streamer->requestKeyframe();
  sim.runUntilIdle();
  EXPECT_EQ(encoderLog->encodes.size(), 10u);
  EXPECT_EQ(encoderLog->keyframeRequests, 1);
  sim.advance(10s);
  EXPECT_EQ(encoderLog->encodes.size(), 18u);
}

TEST_F(ScreenStreamerTest, HoldingStoresFramesAndReleaseEncodesTheLatest) {
  auto streamer = make();
  start(*streamer);
  streamer->setHolding(true);
  // Holding takes effect on the queue, so it must run before the first frame arrives, or that
  // frame would be encoded at once.
  sim.runUntilIdle();
  frame();
  sim.advance(1s);
  const auto latest = frame();
  sim.advance(1s);
  EXPECT_TRUE(encoderLog->encodes.empty());
  streamer->setHolding(false);
  sim.runUntilIdle();
  // One encode only: the older held frame is gone, and no refinements were made up for the two
  // seconds of holding.
  ASSERT_EQ(encoderLog->encodes.size(), 1u);
  EXPECT_EQ(encoderLog->encodes[0].frame, latest.get());
}

TEST_F(ScreenStreamerTest, ScaleMakesANewEncoderAndRefusesNonsense) {
  auto streamer = make();
  start(*streamer);
  streamer->setScale(0.5);
  sim.runUntilIdle();
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations[1].width, 320);
  // Half of 400 would be 200, so a scaled size is not always a plain product; the frames below
  // must match the size reported here.
  EXPECT_EQ(configurations[1].height, 240);
  EXPECT_EQ(capture->updates.back(), (std::pair<std::int64_t, std::int64_t>{320, 240}));
  // A frame of the old size is not encoded.
  frame(640, 400);
  sim.advance(1s);
  EXPECT_TRUE(encoderLog->encodes.empty());
  frame(320, 240);
  // The scheduler has not run since the frame came: one that is due is encoded within the
  // handler's call.
  EXPECT_EQ(encoderLog->encodes.size(), 1u);

  // The first value is the scale already in use, so setting it again makes no new encoder; the
  // others are not positive finite numbers.
  for (double bad : {0.5, 0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    streamer->setScale(bad);
  sim.runUntilIdle();
  EXPECT_EQ(configurations.size(), 2u);
}

TEST_F(ScreenStreamerTest, BitRateChangesThePacing) {
  auto streamer = make();
  start(*streamer);
  streamer->setBitRate(1'000'000);
  sim.runUntilIdle();
  // The running encoder is told the new rate. Its first rate came with its creation and so is not
  // in this list.
  EXPECT_EQ(encoderLog->bitRates, (std::vector<std::int64_t>{1'000'000}));
  // 1,000,000 is below the 1,500,000 step, so the pace falls from 60 to 15 frames a second.
  EXPECT_DOUBLE_EQ(streamer->frameInterval(), 1.0 / 15);
}

TEST_F(ScreenStreamerTest, CaptureEndingReachesTheOwnerOnceAndStopEndsSound) {
  auto sound = std::make_shared<FakeSound>();
  auto streamer = make(sound);
  start(*streamer);
  ASSERT_TRUE(sound->onPacket);
  sound->onPacket(AudioPacket{});
  EXPECT_EQ(audioPackets, 1);
  capture->handlers.stopped("display gone");
  capture->handlers.stopped("display gone");
  EXPECT_EQ(stops, (std::vector<std::string>{"display gone"}));

  bool stopped = false;
  // Stopping still completes and still ends the sound although the capture has already ended by
  // itself.
  streamer->stop([&] { stopped = true; });
  sim.runUntilIdle();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sound->stops, 1);
}

TEST_F(ScreenStreamerTest, WithoutASoundSourceNoSound) {
  auto streamer = make();
  start(*streamer);
  frame();
  sim.advance(2s);
  EXPECT_EQ(audioPackets, 0);
  bool stopped = false;
  streamer->stop([&] { stopped = true; });
  sim.runUntilIdle();
  EXPECT_TRUE(stopped);
  // Without sound the stop has only the capture to end, and does so once.
  EXPECT_EQ(capture->stops, 1);
}

} // namespace
} // namespace tamberlyn
