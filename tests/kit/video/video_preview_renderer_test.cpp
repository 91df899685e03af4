/*
 * Feeds encoded H.264 packets to a CameraPreviewRenderer and checks when it accepts them, what
 * picture it holds and when it counts as live. A moving pattern is encoded afresh for each test
 * into a keyframe and three deltas, which the tests replay in chosen orders under a session id.
 * Decoding runs on a worker behind enqueue, so tests call waitUntilIdle before they read what a
 * decode produces. Liveness is measured on a fake clock that moves only where a test advances it.
 */
#include "kit/media/video_encoder.h"
#include "kit/media/video_nal_units.h"
#include "kit/media/video_preview_renderer.h"
#include "tests/kit/video/support/video_pattern.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

constexpr Duration generous = 30s;

std::vector<VideoPacket> cameraPackets(VideoCodec codec, int count, int width = 192,
                                       int height = 108) {
  std::vector<VideoPacket> packets;
  // The callback appends to packets by reference, so the vector is declared first and outlives the
  // encoder.
  VideoEncoder encoder(
      codec, width, height, 1'000'000, 30, 60, [&](const VideoPacket& p) { packets.push_back(p); },
      1);
  for (int i = 0; i < count; ++i)
    encoder.encode(test::movingPattern(PixelFormat::i420, width, height, i).view(),
                   MediaTime::micros(i * 33'333));
  return packets;
}

struct RendererTest : ::testing::Test {
  FakeClock clock;
  CameraPreviewRenderer renderer{clock};
  const Uuid session = Uuid::random();
  const Uuid other = Uuid::random();
  // Index 0 is the keyframe and 1 to 3 are deltas; the tests lean on that order.
  const std::vector<VideoPacket> packets = cameraPackets(VideoCodec::h264, 4);
};

TEST_F(RendererTest, GoesLiveOnTheFirstKeyframeAndStaysSoForOneAndAHalfSeconds) {
  EXPECT_FALSE(renderer.enqueue(packets[1], session)) << "a delta before any keyframe";
  EXPECT_FALSE(renderer.lastFrame());
  EXPECT_FALSE(renderer.isLive());
  const Duration start = clock.monotonic();
  for (const VideoPacket& p : packets) {
    EXPECT_TRUE(renderer.enqueue(p, session));
    ASSERT_TRUE(renderer.waitUntilIdle(generous)); // a worker behind would drop to a keyframe
  }
  EXPECT_EQ(renderer.picturesDecoded(), 4u);
  ASSERT_TRUE(renderer.picture());
  EXPECT_EQ(renderer.picture()->width(), 192);
  EXPECT_EQ(renderer.picture()->format(), PixelFormat::nv12);
  // The clock stood still during the loop, so the last frame carries the time read before it.
  EXPECT_EQ(renderer.lastFrame(), start);
  // 1400 ms is still inside the 1500 ms window; 200 ms more makes 1600 ms, which is past it.
  clock.advance(1400ms);
  EXPECT_TRUE(renderer.isLive());
  clock.advance(200ms);
  EXPECT_FALSE(renderer.isLive());
}

TEST_F(RendererTest, OnlyTheFeedingSessionClears) {
  ASSERT_TRUE(renderer.enqueue(packets[0], session));
  ASSERT_TRUE(renderer.waitUntilIdle(generous));
  EXPECT_FALSE(renderer.clear(other));
  EXPECT_TRUE(renderer.lastFrame());
  EXPECT_TRUE(renderer.picture());
  EXPECT_TRUE(renderer.clear(session));
  EXPECT_FALSE(renderer.lastFrame());
  EXPECT_FALSE(renderer.picture());
  EXPECT_FALSE(renderer.clear(session)) << "nothing feeds it any more";
  // The format went with the clear: deltas wait for the next keyframe.
  EXPECT_FALSE(renderer.enqueue(packets[1], session));
  EXPECT_TRUE(renderer.enqueue(packets[0], session));
  ASSERT_TRUE(renderer.waitUntilIdle(generous));
  EXPECT_TRUE(renderer.picture());
}

TEST_F(RendererTest, AFailedDecodeAnswersFalseOnceAndWaitsForAKeyframe) {
  ASSERT_TRUE(renderer.enqueue(packets[0], session));
  // A picture the decoder refuses: its first unit claims to be a picture parameter set (which
  // H.264 refuses to read) inside the picture data.
  VideoPacket broken = packets[1];
  // Only the data changes. The packet still passes as a delta and the keyframe's format is known,
  // so enqueue accepts it and the error comes later, from the worker.
  broken.data = {0, 0, 0, 3, 0x68, 0xff, 0xff};
  ASSERT_TRUE(renderer.enqueue(broken, session));
  // Without this wait the next packet could arrive before the worker has failed, and could then be
  // accepted.
  ASSERT_TRUE(renderer.waitUntilIdle(generous));
  EXPECT_FALSE(renderer.enqueue(packets[2], session)) << "the failure shows at the next packet";
  EXPECT_FALSE(renderer.enqueue(packets[3], session)) << "format forgotten";
  EXPECT_TRUE(renderer.enqueue(packets[0], session));
  ASSERT_TRUE(renderer.waitUntilIdle(generous));
  EXPECT_TRUE(renderer.enqueue(packets[1], session));
}

TEST_F(RendererTest, AWorkerThatFallsBehindDropsToTheNextKeyframe) {
  CameraPreviewRenderer small(clock, 2);
  // Pausing the worker keeps both permitted packets waiting, so the third finds the queue full
  // whatever the thread timing.
  small.setPaused(true);
  EXPECT_TRUE(small.enqueue(packets[0], session));
  EXPECT_TRUE(small.enqueue(packets[1], session));
  EXPECT_FALSE(small.enqueue(packets[2], session)) << "full: what waits is dropped";
  EXPECT_FALSE(small.enqueue(packets[3], session)) << "deltas wait for a keyframe";
  EXPECT_TRUE(small.enqueue(packets[0], session));
  small.setPaused(false);
  ASSERT_TRUE(small.waitUntilIdle(generous));
  EXPECT_EQ(small.picturesDecoded(), 1u) << "only the last keyframe was decoded";
}

} // namespace
} // namespace tamberlyn
