#pragma once
// Restarting the computer without the privileged helper, through the system's own session
// manager.
#include <functional>
#include <optional>
#include <string>

namespace tamberlyn {

class SystemRestart {
public:
  // Nothing when the restart is under way, else why it was refused: a sentence fragment without
  // a final full stop, which callers wrap in their own sentence. An empty text means the system
  // gave no reason.
  using Completion = std::function<void(std::optional<std::string> error)>;

  virtual ~SystemRestart() = default;
  virtual void restartThroughLoginWindow(Completion completion) = 0;
  // Whether this user may restart without anyone at the computer: the session manager's own
  // answer ("yes", "no", "challenge", "na"), or nothing when it cannot be asked. Blocking.
  virtual std::optional<std::string> restartPermission() = 0;
};

} // namespace tamberlyn
