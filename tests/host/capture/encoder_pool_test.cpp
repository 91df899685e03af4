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
  void requestKeyframe() override {}
  void setBitRate(std::int64_t) override {}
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

TEST_F(EncoderPoolTest, LearnsTheSettingsOnFirstUseAndOpensTheNextWhenAStreamLetsGo) {
  std::vector<std::int64_t> first;
  auto one = take(hevc1080, first);
  ASSERT_TRUE(one);
  // The first stream waited for its own; nothing is opened beside a running stream.
  EXPECT_EQ(library->opened.size(), 1u);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  one->encode(frame, 0);
  EXPECT_EQ(first, (std::vector<std::int64_t>{1}));
  // The stream ends: its encoder goes first, then the next is opened for the same settings.
  video->post([&] { one.reset(); });
  sim.runUntilIdle();
  EXPECT_EQ(library->open, 1);
  ASSERT_EQ(library->opened.size(), 2u);
  EXPECT_EQ(library->opened[1], hevc1080);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
  EXPECT_FALSE(pool->hasReady(VideoCodec::h264));

  // The next stream gets that fresh encoder without waiting, and its packets reach it alone.
  std::vector<std::int64_t> second;
  auto two = take(hevc1080, second);
  ASSERT_TRUE(two);
  EXPECT_EQ(library->opened.size(), 2u);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  two->encode(frame, 0);
  EXPECT_EQ(second, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(first, (std::vector<std::int64_t>{1}));
  video->post([&] { two.reset(); });
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 3u);
  EXPECT_EQ(library->open, 1);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
}

TEST_F(EncoderPoolTest, AStreamStartingBeforeTheNextIsOpenedAheadHasNoneOpenedBesideIt) {
  std::vector<std::int64_t> seen;
  auto one = take(hevc1080, seen);
  std::unique_ptr<FrameEncoder> two;
  // The next stream starts before the queue came to opening one ahead: it opens its own, and
  // nothing else is opened on its first frame's path or while it runs.
  video->post([&] {
    one.reset();
    two = pool->factory()(
        hevc1080.codec, hevc1080.width, hevc1080.height, hevc1080.bitRate, hevc1080.framesPerSecond,
        hevc1080.keyframeInterval,
        [&seen](const VideoPacket& packet) { seen.push_back(packet.presentationMicros); });
  });
  sim.runUntilIdle();
  ASSERT_TRUE(two);
  EXPECT_EQ(library->opened.size(), 2u);
  EXPECT_EQ(library->open, 1);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  // Two streams at once: the first to end leaves the other running, and nothing is opened.
  auto three = take(hevc1080, seen);
  ASSERT_TRUE(three);
  video->post([&] { two.reset(); });
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 3u);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  // The last one to end has the next opened ahead.
  video->post([&] { three.reset(); });
  sim.runUntilIdle();
  ASSERT_EQ(library->opened.size(), 4u);
  EXPECT_EQ(library->opened[3], hevc1080);
  EXPECT_EQ(library->open, 1);
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
}

TEST_F(EncoderPoolTest, OtherSettingsGetTheirOwnAndTheNextIsOpenedForThem) {
  std::vector<std::int64_t> seen;
  take(hevc1080, seen).reset();
  sim.runUntilIdle();
  ASSERT_TRUE(pool->hasReady(VideoCodec::hevc));
  auto smaller = take(hevc720, seen);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width(), 1280);
  // Opened on the spot; the 1080p one opened ahead went.
  ASSERT_EQ(library->opened.size(), 3u);
  EXPECT_EQ(library->opened[2], hevc720);
  EXPECT_EQ(library->open, 1);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  smaller.reset();
  sim.runUntilIdle();
  ASSERT_EQ(library->opened.size(), 4u);
  EXPECT_EQ(library->opened[3], hevc720);
  // One ready encoder per codec: H.264 learns its own settings beside HEVC's.
  take(h2641080, seen).reset();
  sim.runUntilIdle();
  EXPECT_TRUE(pool->hasReady(VideoCodec::h264));
  EXPECT_TRUE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->open, 2);
}

TEST_F(EncoderPoolTest, AClosedPoolLetsItsEncodersGoAndOpensNoMore) {
  std::vector<std::int64_t> seen;
  take(hevc1080, seen).reset();
  auto running = take(h2641080, seen);
  sim.runUntilIdle();
  ASSERT_TRUE(pool->hasReady(VideoCodec::hevc));
  ASSERT_EQ(library->open, 2);
  pool->close();
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
  EXPECT_EQ(library->open, 1);
  // A stream that ends after the close makes nothing open; streams still get their own.
  running.reset();
  sim.runUntilIdle();
  EXPECT_EQ(library->open, 0);
  auto later = take(hevc1080, seen);
  ASSERT_TRUE(later);
  later.reset();
  sim.runUntilIdle();
  EXPECT_EQ(library->opened.size(), 4u);
  EXPECT_EQ(library->open, 0);
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
}

TEST_F(EncoderPoolTest, WithoutThePoolOrItsLibraryStreamsStillGetOrAreToldWhy) {
  std::vector<std::int64_t> seen;
  auto one = take(hevc1080, seen);
  library->refuse = true;
  EXPECT_THROW(pool->take(hevc1080, [](const VideoPacket&) {}), std::runtime_error);
  // Opening ahead fails quietly: the next stream opens its own, or is told why.
  one.reset();
  sim.runUntilIdle();
  EXPECT_FALSE(pool->hasReady(VideoCodec::hevc));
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
