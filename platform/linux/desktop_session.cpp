/*
 * Gathers facts about the user's session and turns them into one choice of desktop and a line
 * describing it. Reading the facts touches the environment, the compositor's socket and the
 * session bus; the choice and its text depend on the facts alone, so they can be tried with
 * made-up ones. The bus is asked only once the facts say Wayland.
 */
#include "platform/linux/desktop_session.h"

#include "kit/runtime/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("desktop");
  return instance;
}

// Asks the bus daemon itself, which does not start the named service. A failed call or an
// unreadable reply counts as no owner, so an unresponsive bus ends as a desktop without the
// service.
bool nameHasOwner(sd_bus* bus, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
  int owned = 0;
  if (result >= 0 && sd_bus_message_read(reply, "b", &owned) < 0)
    owned = 0;
  if (result < 0)
    log().notice("the session bus does not answer: {}",
                 logPublic(std::string(error.name ? error.name : std::strerror(-result))));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owned != 0;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether the compositor's socket named by $WAYLAND_DISPLAY (relative to $XDG_RUNTIME_DIR unless
// absolute) accepts a connection: a stale variable left from an earlier session does not count.
bool waylandSocketAnswers() {
  const auto name = environment("WAYLAND_DISPLAY");
  if (name.empty())
    return false;
  std::string path = name;
  if (name.front() != '/') {
    const auto runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty())
      return false;
    path = runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its closing zero; a longer one is refused rather than cut to name
  // another socket.
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool answers =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

} // namespace

// The type "x11" wins over an answering socket, and "wayland" needs no socket. With an empty type
// or "tty", the socket decides.
bool onWayland(const DesktopFacts& facts) {
  return facts.sessionType == "wayland" || (facts.sessionType != "x11" && facts.waylandDisplay);
}

DesktopKind chooseDesktop(const DesktopFacts& facts) {
  // Tested before the X display, since a Wayland session usually sets $DISPLAY too, for XWayland.
  // Both Mutter services are needed: with screen cast but no remote desktop the answer is
  // otherWayland.
  if (onWayland(facts))
    return facts.mutterScreenCast && facts.mutterRemoteDesktop ? DesktopKind::gnomeWayland
                                                               : DesktopKind::otherWayland;
  // An X11 session, or a server started by hand with no session around it.
  if (facts.xDisplay)
    return DesktopKind::x11;
  return DesktopKind::none;
}

std::string desktopLine(DesktopKind kind, const DesktopFacts& facts) {
  switch (kind) {
  case DesktopKind::x11:
    return "Desktop: X11";
  case DesktopKind::gnomeWayland:
    return "Desktop: GNOME on Wayland";
  case DesktopKind::otherWayland:
    // The type is empty when an answering socket alone showed Wayland, so the line then says
    // "wayland".
    return "Desktop: " + (facts.sessionType.empty() ? std::string("wayland") : facts.sessionType) +
           " session without GNOME's screen sharing; no screen capture or control";
  case DesktopKind::none:
    break;
  }
  return "Desktop: none (session type \"" + facts.sessionType +
         "\", no display); no screen capture or control";
}

DesktopFacts readDesktopFacts(std::chrono::milliseconds deadline) {
  DesktopFacts facts;
  facts.sessionType = environment("XDG_SESSION_TYPE");
  facts.xDisplay = !environment("DISPLAY").empty();
  // The socket is tried only where the session type leaves the question open.
  if (facts.sessionType != "x11" && facts.sessionType != "wayland")
    facts.waylandDisplay = waylandSocketAnswers();
  // Only a Wayland session needs to know about the compositor.
  if (!onWayland(facts))
    return facts;
  sd_bus* bus = nullptr;
  if (const int result = sd_bus_open_user(&bus); result < 0) {
    log().notice("no session bus: {}", logPublic(std::string(std::strerror(-result))));
    // Both service facts stay false here, so a Wayland session without a bus is chosen as
    // otherWayland.
    return facts;
  }
  // sd-bus counts in microseconds, so 2 seconds become 2,000,000. The limit holds for each call,
  // not for both together.
  sd_bus_set_method_call_timeout(
      bus, static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(deadline).count()));
  facts.mutterScreenCast = nameHasOwner(bus, mutter::screenCastService);
  facts.mutterRemoteDesktop = nameHasOwner(bus, mutter::remoteDesktopService);
  sd_bus_flush_close_unref(bus);
  return facts;
}

} // namespace tamberlyn
