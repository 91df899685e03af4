/*
 * Brings up a D-Bus daemon and then a keyring daemon on it, both as PipedChild processes. start()
 * writes the bus's configuration, reads the address the bus prints, passes it to the keyring and
 * waits until the secrets name has an owner. Only then does it change this process's environment.
 * A failed start returns a message and leaves what already runs in bus_ and keyring_, for stop()
 * to end.
 */
#include "tests/support/private_keyring.h"

#include "tests/support/bus_name.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn::testing {

namespace {

using namespace std::chrono_literals;
// Fixed paths, so available() checks the very programs that start() runs.
constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* keyringDaemon = "/usr/bin/gnome-keyring-daemon";

} // namespace

bool PrivateKeyring::available() {
  return ::access(dbusDaemon, X_OK) == 0 && ::access(keyringDaemon, X_OK) == 0;
}

std::string PrivateKeyring::start(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto config = folder / "bus.conf";
  // A bus that activates nothing: only the daemon started here can answer.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                           "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (folder / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // Replaces the inherited environment, so the daemons keep their files under `folder` and not in
  // the user's home.
  const std::vector<std::string> environment{
      "PATH=/usr/bin:/bin",
      "HOME=" + folder.string(),
      "XDG_DATA_HOME=" + (folder / "data").string(),
      "XDG_RUNTIME_DIR=" + folder.string(),
      "XDG_CONFIG_HOME=" + (folder / "config").string(),
  };
  bus_ = PipedChild::start({dbusDaemon, "--config-file=" + config.string(), "--print-address=1",
                            "--nofork", "--nopidfile"},
                           environment);
  if (!bus_)
    return "could not start dbus-daemon";
  bus_->closeInput();
  // The bus prints its address on standard output (--print-address=1), so this line also shows
  // that it is up.
  const auto address = bus_->readLine(5000ms);
  if (!address)
    return "the private bus did not start";
  address_ = *address;
  // The keyring needs the address, which is why the bus has to be started and read first.
  auto keyringEnvironment = environment;
  keyringEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  keyring_ = PipedChild::start({keyringDaemon, "--unlock", "--components=secrets", "--foreground"},
                               keyringEnvironment);
  if (!keyring_)
    return "could not start gnome-keyring-daemon";
  // The password comes on standard input, read up to its end.
  keyring_->write("test-password");
  keyring_->closeInput();
  // A started process is not yet a ready one: it can be used once it owns its name on the bus.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!nameHasOwner(address_, "org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > deadline)
      return "the keyring daemon did not reach the bus";
    // Polling a condition, bounded by the deadline.
    std::this_thread::sleep_for(20ms);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // The empty text means success; the variable above is left as set when the daemons stop.
  return {};
}

void PrivateKeyring::stop() {
  // The keyring goes first, while its bus still runs; resetting an empty pointer does nothing, so
  // stop() may be called again.
  keyring_.reset();
  bus_.reset();
}

} // namespace tamberlyn::testing
