#pragma once
// The replay window of sound datagrams: a counter is accepted once, and only while it lies within
// the 64 counters ending at the highest one accepted so far. Several sound channels share one
// window through a `ReplayGuard`, so a datagram replayed to another flow of the same listener is
// refused too.
#include <cstdint>

namespace tamberlyn {

struct ReplayWindow {
  static constexpr std::int64_t size = 64;

  // The highest counter accepted so far; -1 while nothing has been seen.
  std::int64_t highest = -1;
  // Bit i set: counter `highest` - i was accepted.
  std::uint64_t seen = 0;

  // True when `counter` is new and recent enough; records it.
  bool accept(std::int64_t counter);

  friend bool operator==(const ReplayWindow&, const ReplayWindow&) = default;
};

// One window shared by reference. Not locked: every channel sharing it runs on the same serial
// queue.
class ReplayGuard final {
public:
  ReplayGuard() = default;
  bool accept(std::int64_t counter) { return window.accept(counter); }

  ReplayWindow window;
};

} // namespace tamberlyn
