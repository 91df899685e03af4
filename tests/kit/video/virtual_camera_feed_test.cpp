/*
 * Checks the path from encoded camera packets to the 1280 × 720 NV12 frames that a virtual
 * camera's sink receives, and the letterboxing on the way. The scaler is tested alone with flat
 * pictures, whose colour and bars can be checked sample by sample. The feed is then driven on
 * simulated queues against a fake camera, where posted work reaches the camera only once the
 * simulator runs. Tests therefore run it until idle before they look, or hold it back on purpose
 * to let packets pile up. Deltas count only after a keyframe, and a stop forgets the keyframe.
 */
#include "host/camera/virtual_camera_sink_feed.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_letterbox.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/fake_camera_device_system.h"
#include "tests/kit/video/support/video_pattern.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// A flat picture: one luma value, one chroma pair.
Picture flat(PixelFormat format, int width, int height, std::uint8_t y, std::uint8_t cb,
             std::uint8_t cr) {
  Picture p(format, width, height);
  std::fill_n(p.plane(0), p.stride(0) * height, y);
  if (format == PixelFormat::i420) {
    std::fill_n(p.plane(1), p.stride(1) * p.planeHeight(1), cb);
    std::fill_n(p.plane(2), p.stride(2) * p.planeHeight(2), cr);
  } else {
    // NV12 keeps both chroma values in one plane as Cb, Cr pairs, hence the step of two.
    for (int i = 0; i < p.stride(1) * p.planeHeight(1); i += 2) {
      p.plane(1)[i] = cb;
      p.plane(1)[i + 1] = cr;
    }
  }
  return p;
}

// Checks a 1280 × 720 NV12 frame: inside `rect` close to the picture's colour, bars exact black.
void expectLetterboxed(const std::uint8_t* nv12, VideoLetterbox::Rect rect, int y, int cb, int cr) {
  constexpr int W = 1280, H = 720;
  // Mismatches are counted and reported once, as a frame has 921,600 luma samples and 230,400
  // chroma pairs that could each fail.
  int wrong = 0;
  for (int row = 0; row < H; ++row)
    for (int col = 0; col < W; ++col) {
      const bool inside =
          col >= rect.x && col < rect.x + rect.width && row >= rect.y && row < rect.y + rect.height;
      const int v = nv12[row * W + col];
      // Inside the picture a difference of up to 2 passes, which leaves room for rounding in
      // scaling and coding; the bars get no such room.
      wrong += inside ? std::abs(v - y) > 2 : v != VideoLetterbox::blackLuma;
    }
  // The chroma plane is taken to follow the luma directly, with rows of W bytes and no padding. A
  // wider stride would make these offsets wrong.
  const std::uint8_t* uv = nv12 + W * H;
  for (int row = 0; row < H / 2; ++row)
    for (int col = 0; col < W / 2; ++col) {
      // One pair covers 2 × 2 luma pixels, so its position is doubled before it is compared with
      // the rectangle. The rectangle's edges are even, so no pair lies half in a bar.
      const bool inside = col * 2 >= rect.x && col * 2 < rect.x + rect.width && row * 2 >= rect.y &&
                          row * 2 < rect.y + rect.height;
      const int u = uv[row * W + 2 * col], v = uv[row * W + 2 * col + 1];
      wrong += inside ? (std::abs(u - cb) > 2 || std::abs(v - cr) > 2)
                      : (u != VideoLetterbox::blackChroma || v != VideoLetterbox::blackChroma);
    }
  EXPECT_EQ(wrong, 0);
}

TEST(VideoLetterbox, FitsEvenCentredRectangles) {
  struct Case {
    int width, height;
    VideoLetterbox::Rect rect;
  };
  // For 1080 × 1920 the height limits: 1080 × 720 / 1920 is 405, rounded down to 404, and x is
  // (1280 − 404) / 2 = 438. For 1 × 5000 the width would round to nothing and is held at 2; the
  // centred x of 639 then drops to the even 638. A picture without width gives an empty rectangle.
  for (const Case c :
       {Case{1920, 1080, {0, 0, 1280, 720}}, Case{1080, 1920, {438, 0, 404, 720}},
        Case{640, 480, {160, 0, 960, 720}}, Case{1280, 720, {0, 0, 1280, 720}},
        Case{4000, 1000, {0, 200, 1280, 320}}, Case{1, 5000, {638, 0, 2, 720}}, Case{0, 10, {}}}) {
    const auto rect = VideoLetterbox::fit(c.width, c.height, 1280, 720);
    EXPECT_EQ(rect, c.rect) << c.width << "x" << c.height << " gave " << rect.x << "," << rect.y
                            << " " << rect.width << "x" << rect.height;
    // The sum is zero when all four values are even, which chroma at half resolution needs: an odd
    // edge would split a pair.
    EXPECT_EQ(rect.x % 2 + rect.y % 2 + rect.width % 2 + rect.height % 2, 0);
  }
}

TEST(VideoLetterbox, BarsAreVideoBlackAndThePictureKeepsItsColour) {
  VideoLetterbox letterbox;
  for (const auto& [w, h] :
       {std::pair{1920, 1080}, std::pair{1080, 1920}, std::pair{640, 480}, std::pair{1280, 720}}) {
    for (const PixelFormat format : {PixelFormat::i420, PixelFormat::nv12}) {
      const Picture picture = flat(format, w, h, 200, 90, 170);
      Picture frame(PixelFormat::nv12, 1280, 720);
      ASSERT_TRUE(letterbox.scale(picture.view(), frame));
      expectLetterboxed(frame.plane(0), VideoLetterbox::fit(w, h, 1280, 720), 200, 90, 170);
    }
  }
}

TEST(VideoLetterbox, EverySizeWritesBothPlanesOverWhatTheLastPictureLeft) {
  // One scaler for a whole run, as the feed keeps it: a picture must never show the colours of an
  // earlier one, whatever its size, the camera's own included.
  VideoLetterbox letterbox;
  // Colours that follow each other differ by at least 38 in every channel, far beyond the
  // tolerance of 2, so a plane left over from the picture before cannot pass.
  const std::uint8_t colours[][3] = {{200, 90, 170}, {60, 200, 40}, {120, 128, 128}};
  // The output's own size comes first and again last, so it is also tried after pictures that
  // needed scaling. 1278 × 722 misses that size by only two each way.
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{640, 360}, std::pair{1920, 1080},
                             std::pair{720, 1280}, std::pair{1278, 722}, std::pair{1280, 720}}) {
    for (const PixelFormat format : {PixelFormat::i420, PixelFormat::nv12}) {
      for (const auto& c : colours) {
        const Picture picture = flat(format, w, h, c[0], c[1], c[2]);
        Picture frame(PixelFormat::nv12, 1280, 720);
        // 77 is in none of the colours, so a picture sample the scaler fails to write shows up as
        // wrong. The fill starts at plane 0 but runs for the size of the whole buffer, chroma
        // included.
        std::fill_n(frame.plane(0), frame.bytes().size(), std::uint8_t{77});
        ASSERT_TRUE(letterbox.scale(picture.view(), frame));
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " luma " + std::to_string(c[0]));
        expectLetterboxed(frame.plane(0), VideoLetterbox::fit(w, h, 1280, 720), c[0], c[1], c[2]);
      }
    }
  }
}

std::vector<VideoPacket> cameraPackets(int count, int width = 160, int height = 96) {
  std::vector<VideoPacket> packets;
  VideoEncoder encoder(
      VideoCodec::h264, width, height, 800'000, 30, 60,
      [&](const VideoPacket& p) { packets.push_back(p); }, 1);
  // Time stamps of 0, 1, 2 µs and so on are enough here, as the feed stamps its frames with the
  // host clock instead.
  for (int i = 0; i < count; ++i)
    encoder.encode(test::movingPattern(PixelFormat::i420, width, height, i).view(),
                   MediaTime::micros(i));
  return packets;
}

// The members build on one another from top to bottom: the queues need the simulator, the feed
// needs the queues and the camera, and key and delta refer into packets. Reordering them would use
// members before they exist. The vector is const, so its elements never move and both references
// stay valid.
struct FeedTest : ::testing::Test {
  SimScheduler sim;
  std::shared_ptr<Executor> feedQueue =
      sim.makeQueue(std::string(VirtualCameraSinkFeed::queueLabel));
  std::shared_ptr<Executor> meetingDevices = sim.makeQueue("meeting-devices");
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  // The sink has room for eight frames, which the tests on this camera never fill.
  std::shared_ptr<FakeCameraDeviceSystem> camera = std::make_shared<FakeCameraDeviceSystem>(
      std::string(VirtualCameraSinkFeed::cameraDeviceUID),
      std::string(VirtualCameraSinkFeed::feedStreamName), 8);
  std::shared_ptr<VirtualCameraSinkFeed> feed =
      VirtualCameraSinkFeed::create(feedQueue, meetingDevices, camera);
  const std::vector<VideoPacket> packets = cameraPackets(4);
  const VideoPacket& key = packets[0];
  const VideoPacket& delta = packets[1];

  void feedAndRun(const VideoPacket& packet) {
    feed->feed(packet);
    sim.runUntilIdle();
  }
  void start() {
    feed->start();
    sim.runUntilIdle();
  }
  void stop() {
    feed->stop();
    sim.runUntilIdle();
  }
};

TEST_F(FeedTest, NothingPassesBeforeStartOrAfterStop) {
  feedAndRun(key);
  EXPECT_EQ(camera->queued(), 0u);
  // A stopped feed does not even look for the device.
  EXPECT_EQ(camera->lookups(), 0);
  start();
  EXPECT_TRUE(camera->streaming());
  feedAndRun(key);
  feedAndRun(delta);
  EXPECT_EQ(camera->queued(), 2u);
  stop();
  EXPECT_FALSE(camera->streaming());
  EXPECT_EQ(camera->stops(), 1);
  // Frames queued before the stop remain in the sink, so the count stays at 2 and does not fall to
  // 0.
  feedAndRun(key);
  EXPECT_EQ(camera->queued(), 2u);
}

TEST_F(FeedTest, StartAndStopReturnAtOnceAndRunOnTheMeetingDevicesQueue) {
  feed->start();
  EXPECT_EQ(camera->lookups(), 0) << "nothing ran on the caller's thread";
  sim.runUntilIdle();
  EXPECT_TRUE(feed->isStarted());
  feed->start();
  sim.runUntilIdle();
  EXPECT_EQ(camera->starts(), 1) << "a second start does nothing";
  EXPECT_EQ(camera->lookups(), 1);
  stop();
  start();
  EXPECT_EQ(camera->lookups(), 2) << "a start after a stop finds the device again";
  EXPECT_EQ(camera->starts(), 2);
}

TEST_F(FeedTest, PicturesAre1280By720StampedWithTheHostClock) {
  start();
  // The keyframe's own time stamp is 0, so moving the clock on by 5 s tells a host clock stamp
  // from the packet's.
  sim.advance(5s);
  feedAndRun(key);
  const auto frame = camera->take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280);
  EXPECT_EQ(frame->height, 720);
  // One luma byte per pixel plus half as many chroma bytes gives 1,382,400.
  EXPECT_EQ(frame->nv12.size(), 1280u * 720u * 3u / 2u);
  EXPECT_EQ(frame->presentationTime, sim.now());
  EXPECT_EQ(frame->duration, VirtualCameraSinkFeed::frameDuration);
}

TEST_F(FeedTest, APortraitCameraIsLetterboxedBetweenBlackBars) {
  // 108 × 192 has the shape of 1080 × 1920.
  VideoPacket portrait;
  VideoEncoder encoder(
      VideoCodec::h264, 108, 192, 800'000, 30, 60, [&](const VideoPacket& p) { portrait = p; }, 1);
  encoder.encode(flat(PixelFormat::i420, 108, 192, 180, 100, 150).view(), MediaTime::micros(0));
  start();
  feedAndRun(portrait);
  const auto frame = camera->take();
  ASSERT_TRUE(frame);
  // The arithmetic matches the larger picture: 108 × 720 / 192 is 405, rounded down to 404, which
  // leaves 438 on the left.
  expectLetterboxed(frame->nv12.data(), {438, 0, 404, 720}, 180, 100, 150);
}

TEST_F(FeedTest, EveryCameraSizeArrivesInColourWithNoTraceOfAnEarlierSession) {
  struct Case {
    int width, height;
  };
  const std::uint8_t colours[][3] = {{180, 100, 150}, {70, 190, 60}};
  for (const Case c :
       {Case{640, 360}, Case{1280, 720}, Case{1920, 1080}, Case{360, 640}, Case{1278, 722}}) {
    for (const auto& colour : colours) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " luma " +
                   std::to_string(colour[0]));
      VideoPacket packet;
      // A new encoder for each picture makes its first packet a keyframe, which the new session
      // needs before it can show anything.
      VideoEncoder encoder(
          VideoCodec::h264, c.width, c.height, 2'000'000, 30, 60,
          [&](const VideoPacket& p) { packet = p; }, 1);
      encoder.encode(
          flat(PixelFormat::i420, c.width, c.height, colour[0], colour[1], colour[2]).view(),
          MediaTime::micros(0));
      // Each colour is a session of its own on the one feed, as a host that stays up sees them.
      start();
      feedAndRun(packet);
      const auto frame = camera->take();
      ASSERT_TRUE(frame);
      expectLetterboxed(frame->nv12.data(), VideoLetterbox::fit(c.width, c.height, 1280, 720),
                        colour[0], colour[1], colour[2]);
      // Without this stop the next start would do nothing, and both colours would run in one
      // session.
      stop();
    }
  }
}

TEST_F(FeedTest, AfterStopAndStartDeltasWaitForAKeyframe) {
  start();
  feedAndRun(key);
  stop();
  start();
  feedAndRun(delta);
  // The one frame is from the first session; the delta added none, because the keyframe before the
  // stop no longer counts.
  EXPECT_EQ(camera->queued(), 1u);
  feedAndRun(key);
  EXPECT_EQ(camera->queued(), 2u);
}

TEST_F(FeedTest, AFullSinkKeepsTheQueuedPictures) {
  auto small = std::make_shared<FakeCameraDeviceSystem>(
      std::string(VirtualCameraSinkFeed::cameraDeviceUID),
      std::string(VirtualCameraSinkFeed::feedStreamName), 2);
  // Replaces the fixture's feed, so start and feedAndRun now act on the camera with two places.
  feed = VirtualCameraSinkFeed::create(feedQueue, meetingDevices, small);
  start();
  // Stepping the clock by 10 ms gives each picture its own stamp. The two that stay carry t and t
  // + 10 ms, which shows that the third and fourth were turned away and did not push out older
  // ones.
  std::vector<Duration> times;
  for (const VideoPacket& p : packets) {
    times.push_back(sim.now());
    feedAndRun(p);
    sim.advance(10ms);
  }
  ASSERT_EQ(small->queued(), 2u);
  EXPECT_EQ(small->take()->presentationTime, times[0]);
  EXPECT_EQ(small->take()->presentationTime, times[1]);
}

TEST_F(FeedTest, WithoutTheDeviceOrWithAFailedStartTheFeedStaysStopped) {
  camera->setDevicePresent(false);
  start();
  EXPECT_FALSE(feed->isStarted());
  feedAndRun(key);
  camera->setDevicePresent(true);
  // This fails one start only, so the last start of the test succeeds with nothing to undo.
  camera->failNextStart();
  start();
  EXPECT_FALSE(feed->isStarted());
  feedAndRun(key);
  EXPECT_EQ(camera->queued(), 0u);
  start();
  EXPECT_TRUE(feed->isStarted()) << "a later start tries again";
}

TEST_F(FeedTest, AStreamOfAnotherNameIsNoSink) {
  auto other = std::make_shared<FakeCameraDeviceSystem>(
      std::string(VirtualCameraSinkFeed::cameraDeviceUID), "Another Stream");
  EXPECT_FALSE(VirtualCameraSinkFeed::cameraFeedStreamID(*other, FakeCameraDeviceSystem::deviceID));
  EXPECT_EQ(VirtualCameraSinkFeed::cameraFeedStreamID(*camera, FakeCameraDeviceSystem::deviceID),
            FakeCameraDeviceSystem::sinkStreamID);
  // The stream belongs to the fake's own device id, so asking under another id finds nothing.
  EXPECT_FALSE(VirtualCameraSinkFeed::cameraFeedStreamID(*camera, 7));
}

TEST_F(FeedTest, ABackedUpQueueDropsToTheNextKeyframe) {
  start();
  // The key and two deltas fill the three waiting places. The third delta finds no room, and the
  // one fed after the loop is dropped because a keyframe is now needed.
  for (const VideoPacket& p : packets) // key, then three deltas, none run yet
    feed->feed(p);
  feed->feed(delta);
  sim.runUntilIdle();
  EXPECT_EQ(camera->queued(), 3u) << "three waited; the rest were dropped";
  // Emptying the queue does not end the wait: a delta builds on the pictures before it, and one of
  // those was lost.
  feedAndRun(delta);
  EXPECT_EQ(camera->queued(), 3u) << "a delta after the gap is dropped";
  feedAndRun(key);
  EXPECT_EQ(camera->queued(), 4u);
}

// The result of feed is true when a started feed needs a keyframe before it can go on, and false
// when it took the packet or is stopped.
TEST_F(FeedTest, AFeedThatStartsLateOrFallsBehindWaitsForAKeyframeAndSaysSo) {
  EXPECT_FALSE(feed->feed(delta)) << "a stopped feed wants nothing";
  // Started after the stream's keyframe: every delta says it waits, until the keyframe comes.
  start();
  EXPECT_TRUE(feed->feed(delta));
  sim.runUntilIdle();
  EXPECT_TRUE(feed->feed(delta));
  EXPECT_FALSE(feed->feed(key));
  // The keyframe ended the wait inside the call itself, so this delta is taken although the queue
  // has not run since.
  EXPECT_FALSE(feed->feed(delta));
  sim.runUntilIdle();
  EXPECT_EQ(camera->queued(), 2u);

  // Falling three packets behind drops to the next keyframe, and says so for each dropped one.
  for (int i = 0; i < VirtualCameraSinkFeed::maxPendingPackets; ++i)
    EXPECT_FALSE(feed->feed(delta));
  // With maxPendingPackets already waiting, this packet is one too many and begins a new wait for
  // a keyframe.
  EXPECT_TRUE(feed->feed(delta));
  sim.runUntilIdle();
  EXPECT_TRUE(feed->feed(delta));
  EXPECT_FALSE(feed->feed(key));
  sim.runUntilIdle();

  // A restart waits again.
  stop();
  start();
  EXPECT_TRUE(feed->feed(delta));
  sim.runUntilIdle();
}

TEST_F(FeedTest, EveryDeviceListChangeReachesTheMainQueueOnce) {
  int changes = 0;
  feed->watchDevices(main, [&] {
    EXPECT_TRUE(main->isCurrent());
    ++changes;
  });
  // Adding 100 makes a wrongly installed second watcher plain: the first change would then give
  // 101, or 100 if it had replaced the first watcher.
  feed->watchDevices(main, [&] { changes += 100; }); // installed once per process
  camera->setDevicePresent(false);
  sim.runUntilIdle();
  EXPECT_EQ(changes, 1);
  camera->setDevicePresent(true);
  sim.runUntilIdle();
  EXPECT_EQ(changes, 2);
}

} // namespace
} // namespace tamberlyn
