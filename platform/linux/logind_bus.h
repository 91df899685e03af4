#pragma once
// Connections to the message buses that the session manager (logind) and the desktop's screen
// saver live on, through sd-bus. A connection is used from one thread at a time.
#include "kit/runtime/clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

struct sd_bus;

namespace tamberlyn {

using SdBus = std::shared_ptr<sd_bus>;

enum class BusKind { system, session };

// How long any call to a bus service may take before it counts as failed.
inline constexpr Duration busCallTimeout = std::chrono::seconds(2);

// Connects to `address` ("unix:path=…") as a bus client, or to the standard bus of `kind` when
// absent. Nothing when no bus answers, with `problem` saying why.
SdBus connectBus(BusKind kind, const std::optional<std::string>& address, std::string& problem);

// The thread a bus watch runs on: its body polls the stop descriptor beside the bus and returns
// once that is readable. Stopping (also on destruction) signals it and waits for the thread.
class BusWatchThread {
public:
  BusWatchThread() = default;
  ~BusWatchThread() { stop(); }
  BusWatchThread(const BusWatchThread&) = delete;
  BusWatchThread& operator=(const BusWatchThread&) = delete;

  // False, with why in `problem`, when no stop descriptor can be made: nothing runs then.
  bool start(std::function<void(int stopFd)> body, std::string& problem);
  void stop();

private:
  int stopFd_ = -1;
  std::thread thread_;
};

// Drops messages nobody asked for (the bus's greeting and the like) so they never pile up.
void discardPendingMessages(sd_bus* bus);

namespace login1 {
inline constexpr char service[] = "org.freedesktop.login1";
inline constexpr char managerPath[] = "/org/freedesktop/login1";
inline constexpr char managerInterface[] = "org.freedesktop.login1.Manager";
inline constexpr char sessionInterface[] = "org.freedesktop.login1.Session";
inline constexpr char userInterface[] = "org.freedesktop.login1.User";
} // namespace login1

inline constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";

} // namespace tamberlyn
