/*
 * Runs a table of device screens through DisplayShape::size and compares the results, from a
 * missing screen up to the largest integers.
 */
#include "kit/protocol/display_shape.h"

#include <gtest/gtest.h>
#include <limits>

namespace tamberlyn {
namespace {

struct ShapeCase {
  std::optional<ScreenSize> screen;
  bool allowsPortrait;
  DisplayShape::Size expected;
};

TEST(DisplayShapeTest, SizesFollowTheDeviceWithinTheBounds) {
  constexpr auto big = std::numeric_limits<std::int64_t>::max();
  // The screen is turned to landscape or portrait, scaled until its short side lies within 640 to
  // 1600, and rounded down to even numbers: 393 by 852 gives 852 * 640 / 393, about 1387.5, so
  // 1386. The limit of 2560 on the long side wins over the lower bound, so 100 by 3000 becomes
  // 2560 by 84.
  const ShapeCase cases[] = {
      {std::nullopt, false, {1366, 1024}},
      {std::nullopt, true, {1366, 1024}},
      {ScreenSize{393, 852, 3}, false, {1386, 640}},
      {ScreenSize{393, 852, 3}, true, {640, 1386}},
      {ScreenSize{1024, 1366, 2}, false, {1366, 1024}},
      {ScreenSize{1024, 1366, 2}, true, {1024, 1366}},
      {ScreenSize{3000, 2000, 2}, false, {2400, 1600}},
      {ScreenSize{2560, 1700, 2}, false, {2408, 1600}},
      {ScreenSize{100, 3000, 2}, false, {2560, 84}},
      {ScreenSize{0, 0, 2}, false, {640, 640}},
      {ScreenSize{1, 1, 2}, true, {640, 640}},
      // Device values are outside input: extremes still land inside the bounds.
      {ScreenSize{-5, -7, 2}, true, {640, 640}},
      {ScreenSize{big, 1, 2}, false, {2560, 2}},
      {ScreenSize{big, big, 2}, false, {1600, 1600}},
  };
  for (const auto& c : cases) {
    const auto size = DisplayShape::size(c.screen, c.allowsPortrait);
    EXPECT_EQ(size, c.expected) << (c.screen ? c.screen->width : -1) << "x"
                                << (c.screen ? c.screen->height : -1) << " portrait "
                                << c.allowsPortrait;
  }
}

} // namespace
} // namespace tamberlyn
