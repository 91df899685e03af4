#include "host/capture/encoder_pool.h"
#include "kit/runtime/sim_scheduler.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace tamberlyn {
namespace {

// What the fake library opened, and how many of its encoders are still open.
struct Library {
  std::vector<EncoderPool::Settings> opened;
  int open = 0;
  bool refuse = false;
  // Keyframes asked of its encoders, and every rate set on one after it opened.
  int keyframes = 0;
  std::vector<std::int64_t> rates;
};

class FakeEncoder final : public FrameEncoder {
public:
  FakeEncoder(std::shared_ptr<Library> library, int id, int width, int height,
              std::function<void(const VideoPacket&)> onPacket)
      : library_(std::move(library)), id_(id), width_(width), height_(height),
        onPacket_(std::move(onPacket)) {
    ++library_->open;
  }
  ~FakeEncoder() override { --library_->open; }
  // Each packet carries the encoder's number, so a test sees which encoder made it.
  void encode(const CapturedFrame&, std::int64_t) override {
    VideoPacket packet;
    packet.presentationMicros = id_;
    onPacket_(packet);
  }
  void requestKeyframe() override { ++library_->keyframes; }
  void setBitRate(std::int64_t rate) override { library_->rates.push_back(rate); }
  int width() const override { return width_; }
  int height() const override { return height_; }

private:
  std::shared_ptr<Library> library_;
  int id_;
  int width_;
  int height_;
  std::function<void(const VideoPacket&)> onPacket_;
};

class EncoderPoolTest : public ::testing::Test {
protected:
  EncoderPoolTest() {
    pool = EncoderPool::create(
        video,
        [library = library](
            VideoCodec codec, int width, int height, std::int64_t rate, int fps, int interval,
            std::function<void(const VideoPacket&)> onPacket) -> std::unique_ptr<FrameEncoder> {
          if (library->refuse)
            throw std::runtime_error("refused");
          library->opened.push_back({codec, width, height, rate, fps, interval});
          return std::make_unique<FakeEncoder>(library, static_cast<int>(library->opened.size()),
                                               width, height, std::move(onPacket));
        });
  }

  // Takes an encoder as a stream on the video queue does; its packets' encoder numbers land in
  // `seen`.
  std::unique_ptr<FrameEncoder> take(const EncoderPool::Settings& settings,
                                     std::vector<std::int64_t>& seen) {
    std::unique_ptr<FrameEncoder> encoder;
    video->post([&] {
      encoder = pool->factory()(
          settings.codec, settings.width, settings.height, settings.bitRate,
          settings.framesPerSecond, settings.keyframeInterval,
          [&seen](const VideoPacket& packet) { seen.push_back(packet.presentationMicros); });
    });
    sim.runUntilIdle();
    return encoder;
  }

  static constexpr EncoderPool::Settings hevc1080{VideoCodec::hevc, 1920, 1080, 12'000'000, 60, 60};
  static constexpr EncoderPool::Settings hevc720{VideoCodec::hevc, 1280, 720, 8'000'000, 60, 60};
  static constexpr EncoderPool::Settings h2641080{VideoCodec::h264, 1920, 1080, 12'000'000, 60, 60};

  SimScheduler sim;
  std::shared_ptr<Executor> video = sim.makeQueue("video");
  std::shared_ptr<Library> library = std::make_shared<Library>();
  std::shared_ptr<EncoderPool> pool;
  const CapturedFrame frame;
};

TEST_F(EncoderPoolTest, LearnsTheSettingsOnFirstUseAndKeepsTheEncoderTheLastStreamLetsGo) {
  std::vector<std::int64_t> first;
  auto one = take(hevc1080, first);
  ASSERT_TRUE(one);
  // The first stream waited for its own; nothing is opened beside a running stream.
  EXPECT_EQ(library->opened.size(), 1u);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  one->encode(frame, 0);
  EXPECT_EQ(first, (std::vector<std::int64_t>{1}));
  // The stream ends: its encoder stays open, ready for the same settings, and none is opened.
  video->post([&] { one.reset(); });
  sim.runUntilIdle();
  EXPECT_EQ(library->open, 1);
  EXPECT_EQ(library->opened.size(), 1u);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
  EXPECT_FALSE(pool->hasReady(VideoCodec::h264));
  EXPECT_EQ(library->keyframes, 0);

  // The next stream gets it without waiting, starting on a keyframe, and its packets reach that
  // stream alone.
  std::vector<std::int64_t> second;
  auto two = take(hevc1080, second);
  ASSERT_TRUE(two);
  EXPECT_EQ(library->opened.size(), 1u);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->keyframes, 1);
  EXPECT_TRUE(library->rates.empty());
  two->encode(frame, 0);
  EXPECT_EQ(second, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(first, (std::vector<std::int64_t>{1}));

  // A stream that ran at another rate: the next gets the rate its settings ask for.
  two->setBitRate(5'000'000);
  video->post([&] { two.reset(); });
  sim.runUntilIdle();
  std::vector<std::int64_t> third;
  auto three = take(hevc1080, third);
  ASSERT_TRUE(three);
  EXPECT_EQ(library->rates, (std::vector<std::int64_t>{5'000'000, hevc1080.bitRate}));
  EXPECT_EQ(library->keyframes, 2);
  EXPECT_EQ(library->opened.size(), 1u);
  EXPECT_EQ(library->open, 1);
}

TEST_F(EncoderPoolTest, AStreamEndingBesideARunningOneHasItsEncoderClosedAndNoneOpened) {
  std::vector<std::int64_t> seen;
  auto one = take(hevc1080, seen);
  std::unique_ptr<FrameEncoder> two;
  // The next stream starts in the same task as the last ends: it takes the kept encoder.
  video->post([&] {
    one.reset();
    two = pool->factory()(
        hevc1080.codec, hevc1080.width, hevc1080.height, hevc1080.bitRate, hevc1080.framesPerSecond,
        hevc1080.keyframeInterval,
        [&seen](const VideoPacket& packet) { seen.push_back(packet.presentationMicros); });
  });
  sim.runUntilIdle();
  ASSERT_TRUE(two);
  EXPECT_EQ(library->opened.size(), 1u);
  EXPECT_EQ(library->open, 1);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  // Two streams at once: the second opens its own; the first to end leaves the other running,
  // its encoder is closed and nothing is opened.
  auto three = take(hevc1080, seen);
  ASSERT_TRUE(three);
  EXPECT_EQ(library->open, 2);
  video->post([&] { two.reset(); });
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 2u);
  EXPECT_EQ(library->open, 1);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  // The last one to end has its encoder kept.
  video->post([&] { three.reset(); });
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 2u);
  EXPECT_EQ(library->open, 1);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
}

TEST_F(EncoderPoolTest, OtherSettingsGetTheirOwnAndTheNextIsKeptForThem) {
  std::vector<std::int64_t> seen;
  take(hevc1080, seen).reset();
  sim.runUntilIdle();
  ASSERT_TRUE(pool->hasReady(VideoCodec::hevc));
  auto smaller = take(hevc720, seen);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width(), 1280);
  // Opened on the spot; the 1080p one kept went.
  ASSERT_EQ(library->opened.size(), 2u);
  EXPECT_EQ(library->opened[1], hevc720);
  EXPECT_EQ(library->open, 1);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  smaller.reset();
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 2u);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
  // One ready encoder per codec: H.264 learns its own settings beside HEVC's.
  take(h2641080, seen).reset();
  sim.runUntilIdle();
  EXPECT_TRUE(pool->hasReady(VideoCodec::h264));
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->open, 2);
}

TEST_F(EncoderPoolTest, AnEncoderNotKeptForOtherSettingsHasTheNextOpenedForThem) {
  std::vector<std::int64_t> seen;
  auto one = take(hevc1080, seen);
  auto other = take(hevc720, seen);
  video->post([&] { other.reset(); });
  sim.runUntilIdle();
  // The 720p stream ended beside the 1080p one: closed, nothing ready.
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  // The 1080p stream ends, but the next is expected at 720p: the next is opened for it after.
  video->post([&] { one.reset(); });
  sim.runUntilIdle();
  ASSERT_EQ(library->opened.size(), 3u);
  EXPECT_EQ(library->opened[2], hevc720);
  EXPECT_EQ(library->open, 1);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->keyframes, 0);
}

TEST_F(EncoderPoolTest, AClosedPoolLetsItsEncodersGoAndKeepsNoMore) {
  std::vector<std::int64_t> seen;
  take(hevc1080, seen).reset();
  auto running = take(h2641080, seen);
  sim.runUntilIdle();
  ASSERT_TRUE(pool->hasReady(VideoCodec::hevc));
  ASSERT_EQ(library->open, 2);
  pool->close();
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->open, 1);
  // A stream that ends after the close has its encoder closed; streams still get their own.
  running.reset();
  sim.runUntilIdle();
  EXPECT_EQ(library->open, 0);
  auto later = take(hevc1080, seen);
  ASSERT_TRUE(later);
  later.reset();
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 3u);
  EXPECT_EQ(library->open, 0);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
}

TEST_F(EncoderPoolTest, WithoutThePoolOrItsLibraryStreamsStillGetOrAreToldWhy) {
  std::vector<std::int64_t> seen;
  auto one = take(hevc1080, seen);
  library->refuse = true;
  EXPECT_THROW(pool->take(hevc720, [](const VideoPacket&) {}), std::runtime_error);
  // The stream ends with other settings expected next: opening one for them fails quietly, and
  // the next stream opens its own, or is told why.
  one.reset();
  sim.runUntilIdle();
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->open, 0);
  library->refuse = false;
  auto factory = pool->factory();
  pool.reset();
  sim.runUntilIdle();
  auto direct = factory(VideoCodec::h264, 640, 360, 1'000'000, 30, 60, [](const VideoPacket&) {});
  ASSERT_TRUE(direct);
  direct.reset();
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 2u);
  EXPECT_EQ(library->open, 0);
}

} // namespace
} // namespace tamberlyn
