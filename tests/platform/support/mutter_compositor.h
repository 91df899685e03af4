#pragma once
// GNOME's compositor headless for integration tests (header-only): a private session bus, private
// PipeWire and WirePlumber on it and `mutter --headless --wayland --no-x11` with one virtual
// monitor, all in a temporary runtime folder and stopped by their process ids. The machine's own
// session is never touched. PIPEWIRE_RUNTIME_DIR points this process's PipeWire clients at the
// private daemon while it runs. Under CI=true a missing compositor is a failure, elsewhere a skip.
#include "platform/linux/desktop_session.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn::test {

class MutterCompositor {
public:
  static constexpr char monitorSize[] = "1280x720";
  static constexpr char waylandName[] = "tamberlyn-test-wayland";

  // Started and answering on its bus; nothing, with `problem` set, when it cannot be.
  static std::unique_ptr<MutterCompositor> start(std::string& problem) {
    for (const char* program :
         {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon"})
      if (::access(program, X_OK) != 0) {
        problem = std::string(program) +
                  " is not installed (scripts/install-deps installs mutter, pipewire and "
                  "wireplumber)";
        return nullptr;
      }
    std::unique_ptr<MutterCompositor> compositor(new MutterCompositor());
    auto& c = *compositor;
    const auto runtime = c.folder_.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    c.runtime_ = runtime.string();
    c.bus_ = "unix:path=" + (runtime / "bus").string();
    c.dbus_ = c.spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + c.bus_},
        "dbus.log");
    if (!c.waitFor([&] { return std::filesystem::exists(runtime / "bus"); })) {
      problem = "the private session bus did not start";
      return nullptr;
    }
    c.pipewire_ = c.spawn({"/usr/bin/pipewire"}, "pipewire.log");
    if (!c.waitFor([&] { return std::filesystem::exists(runtime / "pipewire-0"); })) {
      problem = "the private PipeWire did not start";
      return nullptr;
    }
    c.wireplumber_ = c.spawn({"/usr/bin/wireplumber"}, "wireplumber.log");
    c.mutter_ = c.spawn({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11",
                         "--wayland-display", waylandName, "--virtual-monitor", monitorSize},
                        "mutter.log");
    if (!c.waitFor([&] {
          return c.owned(mutter::remoteDesktopService) && c.owned(mutter::screenCastService) &&
                 c.owned(mutter::displayConfigService);
        })) {
      problem = "the compositor did not come up on its bus; its log: " + c.log("mutter.log");
      return nullptr;
    }
    c.pipewireDir_.emplace("PIPEWIRE_RUNTIME_DIR", c.runtime_);
    return compositor;
  }

  ~MutterCompositor() {
    for (pid_t* pid : {&mutter_, &wireplumber_, &pipewire_, &dbus_})
      stop(*pid);
  }

  const std::string& busAddress() const { return bus_; }
  const std::string& runtimeFolder() const { return runtime_; }
  // Ends the compositor at once, as a crash would.
  void killCompositor() {
    if (mutter_ > 0)
      ::kill(mutter_, SIGKILL);
    (void)testing::waitForExit(mutter_, std::chrono::seconds(5));
    mutter_ = -1;
  }
  std::string log(const std::string& name) const {
    std::error_code error;
    const auto file = folder_.path() / name;
    if (!std::filesystem::exists(file, error))
      return {};
    const auto bytes = testing::TempFolder::readFile(file);
    return std::string(bytes.begin(), bytes.end());
  }

private:
  MutterCompositor() = default;

  pid_t spawn(std::vector<std::string> arguments, const std::string& logName) {
    const auto logFile = (folder_.path() / logName).string();
    const std::string runtime = runtime_;
    const std::string bus = bus_;
    return testing::forkChild([arguments = std::move(arguments), logFile, runtime, bus] {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("PIPEWIRE_RUNTIME_DIR");
      ::unsetenv("PIPEWIRE_REMOTE");
      // No settings daemon or accessibility bus here: the compositor does without them.
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      if (std::FILE* out = std::freopen(logFile.c_str(), "w", stdout))
        (void)out;
      ::dup2(::fileno(stdout), 2);
      return testing::execArguments(arguments);
    });
  }

  bool owned(const char* name) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
      return false;
    bool result = false;
    if (sd_bus_set_address(bus, bus_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
      sd_bus_message* reply = nullptr;
      int owner = 0;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                             name) >= 0 &&
          sd_bus_message_read(reply, "b", &owner) > 0)
        result = owner != 0;
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return result;
  }

  template <typename Condition> static bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }

  static void stop(pid_t& pid) {
    if (pid <= 0)
      return;
    ::kill(pid, SIGTERM);
    if (!testing::waitForExit(pid, std::chrono::seconds(5)))
      ::kill(pid, SIGKILL);
    pid = -1;
  }

  testing::TempFolder folder_;
  std::string runtime_;
  std::string bus_;
  pid_t dbus_ = -1;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
  pid_t mutter_ = -1;
  std::optional<testing::ScopedEnvironmentVariable> pipewireDir_;
};

} // namespace tamberlyn::test
