#pragma once
// This user's console session as the system sees it: whether it is the one at the screen (fast
// user switching) and when the computer wakes from sleep.
#include "kit/runtime/executor.h"

#include <functional>
#include <memory>

namespace tamberlyn {

class ConsoleSession {
public:
  struct Handlers {
    // Another session took the screen.
    std::function<void()> resigned;
    // This session has the screen again.
    std::function<void()> becameActive;
    // The computer woke from sleep.
    std::function<void()> didWake;
  };

  // Stops watching. Destroyed on the queue the handlers run on, no handler runs afterwards.
  virtual ~ConsoleSession() = default;
  // Starts delivering events to `handlers` on `queue`; called once. Without the system's session
  // service nothing is ever delivered.
  virtual void start(std::shared_ptr<Executor> queue, Handlers handlers) = 0;
};

} // namespace tamberlyn
