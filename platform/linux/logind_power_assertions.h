#pragma once
// Power assertions on a Linux desktop. Keeping the system awake is a logind inhibitor lock of
// idle handling, held as the file descriptor logind hands out (closing it releases the lock).
// Keeping the display lit is the desktop's screen-saver inhibition on the session bus where a
// screen saver service answers, else a logind idle inhibitor as well. Declaring user activity
// resets the X server's screen saver. Every failure is silent: nothing is taken.
#include "platform/linux/logind_bus.h"
#include "platform/power_assertions.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class X11Connection;

class LogindPowerAssertions final : public PowerAssertions {
public:
  // Who holds the locks, as the system's tools list it.
  static constexpr std::string_view holderName = "Tamberlyn Host";

  struct Options {
    // The bus logind is on; absent: the system bus.
    std::optional<std::string> systemBusAddress;
    // The bus the screen saver is on; absent: this user's session bus.
    std::optional<std::string> sessionBusAddress;
    // Whether declaring user activity resets an X server's screen saver, and which server's
    // (absent: $DISPLAY; without it nothing is reset).
    bool resetXScreenSaver = true;
    std::optional<std::string> xDisplay;
  };

  explicit LogindPowerAssertions(Options options);
  LogindPowerAssertions() : LogindPowerAssertions(Options{}) {}
  // Releases whatever is still held.
  ~LogindPowerAssertions() override;
  LogindPowerAssertions(const LogindPowerAssertions&) = delete;
  LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;

  std::optional<AssertionID> take(Kind kind, std::string_view reason) override;
  void release(AssertionID assertion) override;
  void declareUserActivity() override;

private:
  // One held assertion: a logind lock's descriptor, or a screen-saver cookie on the connection
  // that took it (the screen saver only accepts its release from there).
  struct Held {
    int lockFd = -1;
    SdBus bus;
    std::uint32_t cookie = 0;
  };

  std::optional<Held> inhibitIdle(std::string_view reason);
  std::optional<Held> inhibitScreenSaver(std::string_view reason);
  void unhold(Held& held);
  // Connected, reconnecting a connection that broke; nothing when no bus answers.
  sd_bus* bus(BusKind kind);

  Options options_;
  SdBus systemBus_;
  SdBus sessionBus_;
  std::map<AssertionID, Held> held_;
  AssertionID nextID_ = 1;
  std::shared_ptr<X11Connection> x11_;
};

} // namespace tamberlyn
