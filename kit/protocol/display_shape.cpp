/*
 * Fits a screen into the display limits by working on its long and short side, whichever way it is
 * turned, and restoring the orientation at the end. One branch picks the scaling, then both sides
 * are rounded to even numbers.
 */
#include "kit/protocol/display_shape.h"

#include <algorithm>
#include <cmath>

namespace tamberlyn {

DisplayShape::Size DisplayShape::size(const std::optional<ScreenSize>& screen,
                                      bool allowsPortrait) {
  const ScreenSize given = screen.value_or(defaultScreen);
  // Device values are outside input: anything below 0 counts as 0, and the ratio is computed in
  // floating point from values that fit a double exactly enough for the clamps below.
  const double w = static_cast<double>(std::max<std::int64_t>(given.width, 0));
  const double h = static_cast<double>(std::max<std::int64_t>(given.height, 0));
  const double longSide = std::max(w, h);
  const double shortSide = std::min(w, h);
  // Stays a 640 square when both sides are below 2, where no useful ratio exists.
  double outLong = 640;
  double outShort = 640;
  if (longSide >= 2) {
    // A short side below 2 counts as 1, which also avoids dividing by zero.
    const double ratio = longSide / std::max(shortSide < 2 ? 1.0 : shortSide, 1.0);
    auto clamp = [&] {
      // The limits meet at a ratio of 1.6 (2560 / 1600): from there up the long side decides,
      // below it the short side. 4000 by 3000 becomes 2133.3 by 1600.
      if (static_cast<double>(maximumLongSide) / ratio <= static_cast<double>(maximumShortSide)) {
        outLong = static_cast<double>(maximumLongSide);
        outShort = static_cast<double>(maximumLongSide) / ratio;
      } else {
        outLong = static_cast<double>(maximumShortSide) * ratio;
        outShort = static_cast<double>(maximumShortSide);
      }
    };
    if (shortSide < static_cast<double>(minimumShortSide)) {
      // The long limit wins over the short minimum: 2000 by 100 has ratio 20 and becomes 2560 by
      // 128, while 800 by 600 grows to 853.3 by 640.
      if (static_cast<double>(minimumShortSide) * ratio > static_cast<double>(maximumLongSide)) {
        clamp();
      } else {
        outLong = static_cast<double>(minimumShortSide) * ratio;
        outShort = static_cast<double>(minimumShortSide);
      }
    } else if (longSide > static_cast<double>(maximumLongSide)) {
      clamp();
    } else if (shortSide > static_cast<double>(maximumShortSide)) {
      outLong = static_cast<double>(maximumShortSide) * ratio;
      outShort = static_cast<double>(maximumShortSide);
    } else {
      outLong = longSide;
      outShort = shortSide;
    }
  }
  auto finish = [](double side) {
    auto value = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(side)), 2);
    // Odd values go down, so a limit is not passed: 2133.3 ends as 2132.
    return value - value % 2;
  };
  const std::int64_t resultLong = finish(outLong);
  const std::int64_t resultShort = finish(outShort);
  if (allowsPortrait && given.width < given.height)
    return {resultShort, resultLong};
  return {resultLong, resultShort};
}

} // namespace tamberlyn
