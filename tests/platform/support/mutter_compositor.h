#pragma once
// GNOME's compositor headless for integration tests (header-only): a private session bus, private
// PipeWire and WirePlumber on it and `mutter --headless --wayland --no-x11` with one virtual
// monitor, all in a temporary runtime folder and stopped by their process ids. The machine's own
// session is never touched. PIPEWIRE_RUNTIME_DIR points this process's PipeWire clients at the
// private daemon while it runs. A keyboard layout is given the compositor as the system's locale
// service would give it: a stand-in for that service on the private bus, which the compositor
// takes for its system bus. Under CI=true a missing compositor is a failure, elsewhere a skip.
// The compositor runs the tests' own plugin (tests/platform/programs/still_compositor_plugin.c):
// windows appear at once, so a pointer event reaches a new window where the test put it, not
// where the default plugin's opening zoom shows it for the first 0.2 s.
#include "platform/linux/desktop_session.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TAMBERLYN_STILL_COMPOSITOR_PLUGIN
#error "a program using the private compositor names its plugin (tests/CMakeLists.txt)"
#endif

namespace tamberlyn::test {

class MutterCompositor {
public:
  static constexpr char monitorSize[] = "1280x720";
  static constexpr char waylandName[] = "tamberlyn-test-wayland";

  // Started and answering on its bus; nothing, with `problem` set, when it cannot be. The
  // keyboard has `keyboardLayout` (an XKB layout name) where one is given, else the default.
  static std::unique_ptr<MutterCompositor> start(std::string& problem,
                                                 const std::string& keyboardLayout = {}) {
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
    if (!keyboardLayout.empty() && !c.serveLocale(keyboardLayout)) {
      problem = "the stand-in for the locale service did not start";
      return nullptr;
    }
    c.mutter_ = c.spawn({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11",
                         "--wayland-display", waylandName, "--virtual-monitor", monitorSize,
                         std::string("--mutter-plugin=") + TAMBERLYN_STILL_COMPOSITOR_PLUGIN},
                        "mutter.log", keyboardLayout);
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
    for (pid_t* pid : {&mutter_, &wireplumber_, &pipewire_})
      stop(*pid);
    stopLocale_ = true;
    if (locale_.joinable())
      locale_.join();
    stop(dbus_);
  }

  const std::string& busAddress() const { return bus_; }
  const std::string& runtimeFolder() const { return runtime_; }
  // The compositor's process, while it runs.
  pid_t compositorProcess() const { return mutter_; }
  // Ends the compositor at once, as a crash would.
  void killCompositor() {
    if (mutter_ > 0)
      ::kill(mutter_, SIGKILL);
    (void)testing::waitForExit(mutter_, std::chrono::seconds(5));
    mutter_ = -1;
  }
  // The remote-desktop sessions the compositor holds now, as its bus lists them (what the shell's
  // "screen is being shared" indicator shows); -1 when it does not answer.
  int remoteDesktopSessions() const {
    sd_bus* bus = nullptr;
    int count = -1;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, bus_.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
      sd_bus_message* reply = nullptr;
      const char* xml = nullptr;
      if (sd_bus_call_method(
              bus, mutter::remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop/Session",
              "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, &reply, "") >= 0 &&
          sd_bus_message_read(reply, "s", &xml) > 0 && xml) {
        count = 0;
        for (std::string_view rest = xml; rest.find("<node name=") != std::string_view::npos;
             rest.remove_prefix(rest.find("<node name=") + 1))
          ++count;
      }
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return count;
  }
  // Starts the compositor again after `killCompositor`, on the same bus and Wayland name.
  bool restartCompositor(std::string& problem) {
    if (mutter_ > 0)
      return true;
    mutter_ = spawn({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--wayland-display",
                     waylandName, "--virtual-monitor", monitorSize},
                    "mutter.log", layout_);
    if (!waitFor([&] {
          return owned(mutter::remoteDesktopService) && owned(mutter::screenCastService) &&
                 owned(mutter::displayConfigService);
        })) {
      problem = "the compositor did not come back on its bus; its log: " + log("mutter.log");
      return false;
    }
    return true;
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

  pid_t spawn(std::vector<std::string> arguments, const std::string& logName,
              const std::string& keyboardLayout = {}) {
    const auto logFile = (folder_.path() / logName).string();
    const std::string runtime = runtime_;
    const std::string bus = bus_;
    return testing::forkChild(
        [arguments = std::move(arguments), logFile, runtime, bus, keyboardLayout] {
          // The compositor asks the system's locale service for the keyboard layout.
          if (!keyboardLayout.empty())
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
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

  // The locale service's keyboard properties, served from a thread until the bus stops.
  bool serveLocale(const std::string& layout) {
    layout_ = layout;
    const auto ready = std::make_shared<std::promise<bool>>();
    auto served = ready->get_future();
    locale_ = std::thread([this, ready] {
      sd_bus* bus = nullptr;
      sd_bus_slot* slot = nullptr;
      static const sd_bus_vtable vtable[] = {
          SD_BUS_VTABLE_START(0),
          SD_BUS_PROPERTY("X11Layout", "s", localeProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
          SD_BUS_PROPERTY("X11Model", "s", localeProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
          SD_BUS_PROPERTY("X11Variant", "s", localeProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
          SD_BUS_PROPERTY("X11Options", "s", localeProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
          SD_BUS_VTABLE_END};
      const bool up = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, bus_.c_str()) >= 0 &&
                      sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                      sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/locale1",
                                               "org.freedesktop.locale1", vtable, this) >= 0 &&
                      sd_bus_request_name(bus, "org.freedesktop.locale1", 0) >= 0;
      ready->set_value(up);
      while (up && !stopLocale_) {
        if (sd_bus_process(bus, nullptr) > 0)
          continue;
        sd_bus_wait(bus, 100'000);
      }
      sd_bus_slot_unref(slot);
      sd_bus_flush_close_unref(bus);
    });
    return served.wait_for(std::chrono::seconds(10)) == std::future_status::ready && served.get();
  }

  static int localeProperty(sd_bus*, const char*, const char*, const char* property,
                            sd_bus_message* reply, void* data, sd_bus_error*) {
    const auto& self = *static_cast<const MutterCompositor*>(data);
    const std::string name = property;
    return sd_bus_message_append(reply, "s",
                                 name == "X11Layout"  ? self.layout_.c_str()
                                 : name == "X11Model" ? "pc105"
                                                      : "");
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
  std::string layout_;
  std::thread locale_;
  std::atomic<bool> stopLocale_{false};
};

} // namespace tamberlyn::test
