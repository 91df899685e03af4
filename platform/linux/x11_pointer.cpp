/*
 * Asks the X server afresh on each call where the pointer is and where the monitors lie; nothing
 * is cached. Both monitor queries walk the server's list through `forEachMonitor`, which frees it
 * afterwards, so a visitor copies out what it needs. `create` checks the RandR version once, and
 * the queries rely on that.
 */
#include "platform/linux/x11_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tamberlyn {
namespace {

std::uint32_t monitorID(const XRRMonitorInfo& monitor) {
  if (monitor.noutput > 0)
    return static_cast<std::uint32_t>(monitor.outputs[0]);
  return static_cast<std::uint32_t>(monitor.name);
}

// Matches any output of the monitor, while `monitorID` reports just the first: with outputs 66 and
// 67, either id finds it. The name counts only without outputs, because atoms and output ids are
// numbered separately and could coincide.
bool hasID(const XRRMonitorInfo& monitor, std::uint32_t id) {
  for (int i = 0; i < monitor.noutput; ++i) {
    if (monitor.outputs[i] == id)
      return true;
  }
  return monitor.noutput == 0 && monitor.name == id;
}

// Runs `visit` over the screen's active monitors until it answers true.
template <typename F> void forEachMonitor(X11Connection& connection, F visit) {
  int count = 0;
  XRRMonitorInfo* monitors =
      XRRGetMonitors(connection.display(), connection.rootWindow(), True, &count);
  // `visit` is then never called, so both callers answer nothing.
  if (monitors == nullptr)
    return;
  for (int i = 0; i < count; ++i) {
    if (visit(monitors[i]))
      break;
  }
  XRRFreeMonitors(monitors);
}

} // namespace

std::optional<ScreenPoint> X11PointerLocator::pointerLocation() {
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen of the server.
  if (!XQueryPointer(connection_->display(), connection_->rootWindow(), &root, &child, &rootX,
                     &rootY, &windowX, &windowY, &mask)) {
    return std::nullopt;
  }
  return ScreenPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

std::unique_ptr<XRandRDisplayBounds>
XRandRDisplayBounds::create(std::shared_ptr<X11Connection> connection) {
  if (!connection)
    return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  // The version is asked only once the extension is known to be there. 1.4 is refused, 1.5 and 2.0
  // pass.
  if (!XRRQueryExtension(connection->display(), &eventBase, &errorBase) ||
      !XRRQueryVersion(connection->display(), &major, &minor) ||
      (major < 1 || (major == 1 && minor < 5))) {
    return nullptr;
  }
  return std::unique_ptr<XRandRDisplayBounds>(new XRandRDisplayBounds(std::move(connection)));
}

std::optional<ScreenRect> XRandRDisplayBounds::bounds(std::uint32_t displayID) {
  std::optional<ScreenRect> found;
  forEachMonitor(*connection_, [&](const XRRMonitorInfo& monitor) {
    if (!hasID(monitor, displayID))
      return false;
    found = ScreenRect{static_cast<double>(monitor.x), static_cast<double>(monitor.y),
                       static_cast<double>(monitor.width), static_cast<double>(monitor.height)};
    return true;
  });
  return found;
}

std::optional<std::uint32_t> XRandRDisplayBounds::mainDisplay() {
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> primary;
  forEachMonitor(*connection_, [&](const XRRMonitorInfo& monitor) {
    // Kept as the fallback while the walk goes on, since the primary monitor may come later in the
    // list or not exist.
    if (!first)
      first = monitorID(monitor);
    if (monitor.primary) {
      primary = monitorID(monitor);
      return true;
    }
    return false;
  });
  return primary ? primary : first;
}

} // namespace tamberlyn
