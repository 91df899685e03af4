#pragma once
// Who has the computer's screen: the login screen (the display manager's greeter) or a user's
// own session. The login-window agent serves devices only while the login screen shows.
#include "kit/runtime/executor.h"

#include <functional>
#include <memory>

namespace tamberlyn {

enum class ScreenOwner {
  loginScreen,
  user,
  // Neither, or it cannot be told (no session manager to ask).
  other,
};

class LoginScreenWatch {
public:
  using Handler = std::function<void(ScreenOwner owner)>;

  // Stops watching. Destroyed on the queue the handler runs on, it never calls the handler again.
  virtual ~LoginScreenWatch() = default;
  // Calls `changed` on `queue` with the owner as soon as it is known and again at every change;
  // called once.
  virtual void start(std::shared_ptr<Executor> queue, Handler changed) = 0;
};

} // namespace tamberlyn
