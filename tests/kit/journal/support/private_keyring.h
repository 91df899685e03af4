#pragma once
// A private session bus and an unlocked gnome-keyring-daemon for one test process, started by the
// test and stopped by PID. Point libsecret at it with DBUS_SESSION_BUS_ADDRESS (set by `start`).
// GLib keeps one session-bus connection per process, so each process starts at most one.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tamberlyn::testing {

class PrivateKeyring {
public:
  // Runs both daemons with `folder` as their home. An empty error means it is ready.
  std::string start(const std::filesystem::path& folder);
  ~PrivateKeyring();

  // Whether the daemons are installed; under CI=true their absence is a failure.
  static bool available();

private:
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

} // namespace tamberlyn::testing
