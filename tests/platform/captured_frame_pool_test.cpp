#include "platform/captured_frame_pool.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

TEST(CapturedFramePoolTest, AFrameIsFilledAgainOnlyOnceEveryHolderHasLetItGo) {
  auto pool = CapturedFramePool::create();
  auto first = pool->take(64, 32);
  const std::uint8_t* firstPixels = first->planes[0];
  first->planes[0][0] = 7;
  // The encoder and the streamer's latest picture may both hold a frame.
  std::shared_ptr<const CapturedFrame> encoding = first;
  std::shared_ptr<const CapturedFrame> latest = first;
  first.reset();
  auto second = pool->take(64, 32);
  EXPECT_NE(second->planes[0], firstPixels);
  encoding.reset();
  EXPECT_EQ(pool->spareCount(), 0u);
  latest.reset();
  ASSERT_EQ(pool->spareCount(), 1u);
  auto third = pool->take(64, 32);
  EXPECT_EQ(third->planes[0], firstPixels);
  EXPECT_EQ(third->width, 64);
  EXPECT_EQ(third->strides[1], 32);
  EXPECT_EQ(pool->spareCount(), 0u);
}

TEST(CapturedFramePoolTest, KeepsAFewFramesOfTheSizeAskedFor) {
  auto pool = CapturedFramePool::create();
  {
    std::vector<std::shared_ptr<CapturedFrame>> held;
    for (int i = 0; i < 5; ++i)
      held.push_back(pool->take(64, 32));
  }
  EXPECT_EQ(pool->spareCount(), CapturedFramePool::keptFrames);
  // A new size (the stream's scale changed) gets frames of that size; the old ones go.
  auto smaller = pool->take(32, 16);
  EXPECT_EQ(smaller->width, 32);
  EXPECT_EQ(smaller->planes[1] - smaller->planes[0], 32 * 16);
  EXPECT_EQ(pool->spareCount(), 0u);
}

TEST(CapturedFramePoolTest, FramesMayOutliveThePool) {
  auto pool = CapturedFramePool::create();
  auto frame = pool->take(16, 16);
  pool.reset();
  frame->planes[2][0] = 1;
  frame.reset(); // freed, with nowhere to go back to
}

} // namespace
} // namespace tamberlyn
