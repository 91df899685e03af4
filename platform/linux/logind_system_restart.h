#pragma once
// Restarting the computer through logind's manager on the system bus. The reboot is asked for
// without interaction: polkit decides from its rules whether this user may restart, and a refusal
// comes back as a text rather than as a password prompt nobody at the device could answer.
#include "platform/system_restart.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamberlyn {

class LogindSystemRestart final : public SystemRestart {
public:
  // Why nothing happened when logind cannot be reached at all.
  static constexpr std::string_view noBusMessage = "the system's session manager can't be reached";

  struct Options {
    // The bus logind is on; absent: the system bus.
    std::optional<std::string> systemBusAddress;
  };

  explicit LogindSystemRestart(Options options) : options_(std::move(options)) {}
  LogindSystemRestart() : LogindSystemRestart(Options{}) {}

  // Blocks for at most `busCallTimeout`; `completion` runs once, on the calling thread, before
  // this returns.
  void restartThroughLoginWindow(Completion completion) override;
  // logind's CanReboot(); blocks for at most `busCallTimeout`.
  std::optional<std::string> restartPermission() override;

private:
  Options options_;
};

} // namespace tamberlyn
