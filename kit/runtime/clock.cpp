/*
 * Reads real time from the standard clocks, or fake time from two values that one mutex guards, so
 * a test may move the clock while other threads read it.
 */
#include "kit/runtime/clock.h"

namespace tamberlyn {

const Clock& Clock::system() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static const SystemClock clock;
  return clock;
}

Duration SystemClock::monotonic() const {
  return std::chrono::duration_cast<Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

FakeClock::FakeClock(WallTime wallStart) : wall_(wallStart) {}

Duration FakeClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

WallTime FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  // A negative step is ignored to keep monotonic time from going back.
  if (by < Duration::zero()) return;
  monotonic_ += by;
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

void FakeClock::setMonotonic(Duration to) {
  std::lock_guard lock(mutex_);
  if (to > monotonic_) {
    // Wall time moves by the difference, so it must be computed before monotonic_ changes.
    wall_ += std::chrono::duration_cast<WallTime::duration>(to - monotonic_);
    monotonic_ = to;
  }
}

void FakeClock::setWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

} // namespace tamberlyn
