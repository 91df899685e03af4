// The headless host as scripts/dnssd-namespace-test runs it inside its private network
// namespace: settings and paired devices in a throw-away home, ended by the script's SIGTERM.
#include "host/core/headless_host.h"
#include "kit/runtime/asio_executor.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

int main() {
  const auto home = std::filesystem::temp_directory_path() /
                    ("tamberlyn-namespace-host-" + std::to_string(getpid()));
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (home / "Downloads").c_str(), 1);
  // The namespace's own system bus serves DNS-SD; the desktop's session bus stays out of reach.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  int status = 0;
  {
    tamberlyn::MainLoop loop;
    status = tamberlyn::runHeadlessHost(loop, {"0.1.0", std::nullopt, {}, {}});
  }
  std::filesystem::remove_all(home);
  return status;
}
