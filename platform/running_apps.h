#pragma once
// The applications the current user runs that the host knows by name: one entry per application
// (a program made of several processes appears once), in the system's order.
#include <cstdint>
#include <string>
#include <vector>

namespace tamberlyn {

struct RunningApp {
  std::int64_t processID = 0;
  // The name the application is known by (a bundle identifier, an executable or desktop-file
  // name); empty when it has none.
  std::string identifier;
  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

class RunningApps {
public:
  virtual ~RunningApps() = default;
  virtual std::vector<RunningApp> runningApps() = 0;
};

} // namespace tamberlyn
