#pragma once
// SIGINT and SIGTERM on Qt's loop. The handlers only write the signal's number to a socket pair;
// a notifier on Qt's main thread reads it and calls `onSignal` there. Any thread may take the
// signal, so no thread blocks it: a blocked mask would pass to every child the process starts,
// Qt's own included.
#include <functional>
#include <memory>

namespace tamberlyn {

class TerminationSignals {
public:
  // Installs the handlers; needs the Qt application object. One instance at a time.
  explicit TerminationSignals(std::function<void(int signal)> onSignal);
  // Puts back the handlers that were there before.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace tamberlyn
