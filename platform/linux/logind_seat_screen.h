#pragma once
// The owner of seat0's screen as logind shows it: the class of the seat's active session
// ("greeter" is the login screen, "user" a user's session), asked on a thread of its own at
// every change logind announces for the seat and at a steady interval besides, so that nothing
// missed on the bus goes unnoticed for long. Without logind or the bus the owner reads `other`
// and the watch keeps trying.
#include "platform/linux/logind_bus.h"
#include "platform/login_screen.h"

#include <chrono>
#include <optional>
#include <string>

namespace tamberlyn {

class LogindSeatScreen final : public LoginScreenWatch {
public:
  static constexpr char seat[] = "seat0";

  struct Options {
    // The bus logind is on; absent: the system bus.
    std::optional<std::string> busAddress;
    std::chrono::milliseconds interval{1000};
  };

  explicit LogindSeatScreen(Options options);
  LogindSeatScreen() : LogindSeatScreen(Options{}) {}
  ~LogindSeatScreen() override;
  LogindSeatScreen(const LogindSeatScreen&) = delete;
  LogindSeatScreen& operator=(const LogindSeatScreen&) = delete;

  void start(std::shared_ptr<Executor> queue, Handler changed) override;

  struct Delivery;

private:
  Options options_;
  std::shared_ptr<Delivery> delivery_;
  BusWatchThread watcher_;
};

} // namespace tamberlyn
