#pragma once
// A private session bus and an unlocked gnome-keyring-daemon for one test process, started by the
// test and stopped by PID. Point libsecret at it with DBUS_SESSION_BUS_ADDRESS (set by `start`).
// GLib keeps one session-bus connection per process, so each process starts at most one.
#include "tests/support/piped_child.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tamberlyn::testing {

class PrivateKeyring {
public:
  // Runs both daemons with `folder` as their home. An empty error means it is ready.
  std::string start(const std::filesystem::path& folder);
  // Stops the keyring, then its bus (also when it goes).
  void stop();
  ~PrivateKeyring() { stop(); }

  // Whether the daemons are installed; under CI=true their absence is a failure.
  static bool available();
  // The private bus's address once started.
  const std::string& address() const { return address_; }

private:
  std::unique_ptr<PipedChild> bus_;
  std::unique_ptr<PipedChild> keyring_;
  std::string address_;
};

} // namespace tamberlyn::testing
