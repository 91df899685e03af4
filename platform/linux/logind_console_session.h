#pragma once
// This process's logind session, watched on a thread of its own: a change of the session's
// "Active" property is fast user switching (resigned, became active), the manager's
// PrepareForSleep(false) is the computer waking. Events hop to the given queue. Without logind or
// the bus it logs once and reports nothing.
#include "platform/console_session.h"
#include "platform/linux/logind_bus.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class LogindConsoleSession final : public ConsoleSession {
public:
  struct Options {
    // The bus logind is on; absent: the system bus.
    std::optional<std::string> busAddress;
  };

  explicit LogindConsoleSession(Options options);
  LogindConsoleSession() : LogindConsoleSession(Options{}) {}
  ~LogindConsoleSession() override;
  LogindConsoleSession(const LogindConsoleSession&) = delete;
  LogindConsoleSession& operator=(const LogindConsoleSession&) = delete;

  void start(std::shared_ptr<Executor> queue, Handlers handlers) override;

  // The state the handlers and the events in flight share.
  struct Delivery;

private:
  Options options_;
  std::shared_ptr<Delivery> delivery_;
  BusWatchThread watcher_;
};

} // namespace tamberlyn
