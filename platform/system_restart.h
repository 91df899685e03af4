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
};

} // namespace tamberlyn
