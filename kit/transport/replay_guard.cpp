#include "kit/transport/replay_guard.h"

namespace tamberlyn {

bool ReplayWindow::accept(std::int64_t counter) {
  if (counter < 0)
    return false;
  if (highest < 0) {
    highest = counter;
    seen = 1;
    return true;
  }
  if (counter > highest) {
    // Both are non-negative here, so the difference cannot overflow.
    const std::int64_t ahead = counter - highest;
    // A shift by 64 or more is undefined: a jump that far clears the history explicitly.
    seen = ahead >= size ? 1 : (seen << ahead) | 1;
    highest = counter;
    return true;
  }
  const std::int64_t behind = highest - counter;
  if (behind >= size)
    return false;
  const std::uint64_t bit = std::uint64_t{1} << behind;
  if ((seen & bit) != 0)
    return false;
  seen |= bit;
  return true;
}

} // namespace tamberlyn
