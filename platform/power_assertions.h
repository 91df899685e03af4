#pragma once
// The computer's power assertions: keeping the system from sleeping while idle, keeping the display
// lit, and telling the system the user is active. Main thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamberlyn {

class PowerAssertions {
public:
  enum class Kind {
    preventUserIdleSystemSleep,  // "PreventUserIdleSystemSleep"
    preventUserIdleDisplaySleep, // "PreventUserIdleDisplaySleep"
  };
  using AssertionID = std::uint32_t; // never 0

  virtual ~PowerAssertions() = default;
  // Takes an assertion; nothing when the system refuses.
  virtual std::optional<AssertionID> take(Kind kind, std::string_view reason) = 0;
  virtual void release(AssertionID assertion) = 0;
  // Tells the system the user is active (wakes the display).
  virtual void declareUserActivity() = 0;
};

} // namespace tamberlyn
