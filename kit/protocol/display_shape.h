#pragma once
// The size, in points, of the virtual display a device's screen gets: the device's aspect kept,
// the short side at least 640 and at most 1600, the long side at most 2560, both sides even.
#include "kit/protocol/protocol_records.h"

#include <cstdint>
#include <optional>

namespace tamberlyn {

struct DisplayShape {
  static constexpr std::int64_t minimumShortSide = 640;
  static constexpr std::int64_t maximumLongSide = 2560;
  static constexpr std::int64_t maximumShortSide = 1600;
  static constexpr ScreenSize defaultScreen{1366, 1024, 2};
  static constexpr std::int64_t headlessWidth = 1512;
  static constexpr std::int64_t headlessHeight = 982;

  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  // Portrait only when allowed and the device's screen is taller than wide. Any device values,
  // however large or negative, give a size within the bounds above.
  static Size size(const std::optional<ScreenSize>& screen, bool allowsPortrait);
};

} // namespace tamberlyn
