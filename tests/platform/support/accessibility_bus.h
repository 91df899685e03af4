#pragma once
// A private session bus for tests that read windows over AT-SPI (header-only).
#include "tests/support/piped_child.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace tamberlyn::test {

// A private session bus, on which the accessibility bus starts when first asked, exported in
// DBUS_SESSION_BUS_ADDRESS with NO_AT_BRIDGE cleared so that toolkits join it; nothing, with
// `problem` set, when a piece (python3 for the test windows included) is missing or the bus does
// not start.
inline std::unique_ptr<testing::PipedChild> startAccessibilityBus(std::string& problem) {
  for (const char* path :
       {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher", "/usr/bin/python3"}) {
    if (::access(path, X_OK) != 0) {
      problem = std::string(path) + " is missing (scripts/install-deps installs it)";
      return nullptr;
    }
  }
  auto bus =
      testing::PipedChild::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = bus ? bus->readLine(std::chrono::seconds(10)) : std::nullopt;
  if (!address) {
    problem = "the session bus did not start";
    return nullptr;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  ::unsetenv("NO_AT_BRIDGE");
  return bus;
}

} // namespace tamberlyn::test
