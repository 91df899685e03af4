#pragma once
// Time as the rest of the system sees it. Every age, deadline and rate is measured on the
// monotonic clock; wall time is read only where the calendar matters (the daily tag, pairing
// dates).
#include <chrono>
#include <mutex>

namespace tamberlyn {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a double, the unit the rate and quality logic computes in.
constexpr double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }
constexpr Duration fromSeconds(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

class Clock {
public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin; never goes back.
  virtual Duration monotonic() const = 0;
  virtual WallTime wallNow() const = 0;
  double monotonicSeconds() const { return toSeconds(monotonic()); }

  // The process-wide real clock.
  static const Clock& system();
};

class SystemClock final : public Clock {
public:
  Duration monotonic() const override;
  WallTime wallNow() const override;
};

// A clock that moves only when told to; wall time moves with it.
class FakeClock final : public Clock {
public:
  explicit FakeClock(WallTime wallStart = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  Duration monotonic() const override;
  WallTime wallNow() const override;
  void advance(Duration by);
  void setMonotonic(Duration to);
  // Steps the calendar alone, as a user or a time server would.
  void setWall(WallTime wall);

private:
  mutable std::mutex mutex_;
  Duration monotonic_{};
  WallTime wall_;
};

} // namespace tamberlyn
