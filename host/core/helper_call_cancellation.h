#pragma once
// Lets the end of a session cancel a helper call that is still pending for it: the call binds a
// cancellation handler, the session's end cancels. Shared by the main thread and helper-call
// queues; the handler always runs after the lock is released.
#include <functional>
#include <mutex>
#include <string>

namespace tamberlyn {

class HelperCallCancellation {
public:
  // Stores `handler` to run at cancellation; false when already cancelled (nothing is stored and
  // the caller cancels its call at once) or already bound.
  bool bind(std::function<void()> handler);
  // Cancels once and runs the bound handler, if any, on the calling thread.
  void cancel();
  bool isCancelled() const;
  // Drops the bound handler without running it: the call it belongs to has ended. The
  // cancellation stays bound, so it never serves a second call.
  void clearHandler();

private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
  bool bound_ = false;
  std::function<void()> handler_;
};

// The process-wide login-window stage text ("choosing display", "posting input"...), which the
// stall watchdog logs. Guarded by its own lock; never held with another.
class LoginWindowStage {
public:
  static LoginWindowStage& shared();
  void set(std::string stage);
  std::string current() const;

private:
  mutable std::mutex lock_;
  std::string stage_;
};

} // namespace tamberlyn
