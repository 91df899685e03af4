/*
 * Decides between Qt's loop and the headless one by testing which display servers really take a
 * connection. chooseAppLoop sees the system only through the probes it is given, and
 * systemDisplayProbes fills those with the process environment and the two connection tests here.
 * Each test closes its connection before it returns, so nothing stays open for Qt to share.
 */
#include "host/app/app_loop.h"

#include "host/core/roles.h"

#include <X11/Xlib.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {

AppLoopChoice chooseAppLoop(std::span<const std::string> arguments, const DisplayProbes& probes) {
  if (hasWholeArgument(arguments, headlessArgument))
    return {};
  // An empty variable counts as unset, and a missing environment probe makes every name unset,
  // which ends in the headless loop.
  auto named = [&](std::string_view name) -> std::optional<std::string> {
    auto value = probes.environment ? probes.environment(name) : std::nullopt;
    if (value && value->empty())
      return std::nullopt;
    return value;
  };
  const auto wayland = named("WAYLAND_DISPLAY");
  const auto x11 = named("DISPLAY");
  // Qt aborts when the platform it picks has nothing to connect to, so a name alone is not
  // enough: the server behind it has to answer.
  const bool waylandUp = wayland && probes.waylandAnswers && probes.waylandAnswers(*wayland);
  const bool x11Up = x11 && probes.x11Answers && probes.x11Answers(*x11);
  if (!waylandUp && !x11Up)
    return {};
  AppLoopChoice choice{AppLoop::qt, std::nullopt};
  // Asked only once a server has answered: the variable overrides which platform is used, not
  // whether there is a display.
  if (named("QT_QPA_PLATFORM"))
    return choice;
  if (waylandUp && x11Up)
    choice.qtPlatform = "wayland;xcb";
  else
    choice.qtPlatform = waylandUp ? "wayland" : "xcb";
  return choice;
}

bool x11DisplayAnswers(std::string_view display) {
  const std::string name(display);
  Display* connection = XOpenDisplay(name.c_str());
  if (!connection)
    return false;
  XCloseDisplay(connection);
  return true;
}

bool waylandDisplayAnswers(std::string_view display) {
  std::string path(display);
  if (path.empty())
    return false;
  // With XDG_RUNTIME_DIR=/run/user/1000, "wayland-0" becomes /run/user/1000/wayland-0; an absolute
  // path is used as it is.
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
      return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null is copied too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof(address.sun_path))
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

DisplayProbes systemDisplayProbes() {
  DisplayProbes probes;
  probes.environment = [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()))
      return std::string(value);
    return std::nullopt;
  };
  probes.x11Answers = x11DisplayAnswers;
  probes.waylandAnswers = waylandDisplayAnswers;
  return probes;
}

} // namespace tamberlyn
