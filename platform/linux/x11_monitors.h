#pragma once
// The RandR 1.5 monitors of an X screen as display ids: a monitor's first output, or for a
// monitor without outputs (one the host added itself) the atom of its name. Include after the
// project's own headers: it brings in Xlib.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::x11 {

struct MonitorInfo {
  std::uint32_t id = 0;
  Atom name = 0;
  bool primary = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int widthMillimeters = 0;
  int heightMillimeters = 0;
  std::vector<RROutput> outputs;
};

inline std::vector<MonitorInfo> activeMonitors(Display* display) {
  std::vector<MonitorInfo> result;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors == nullptr)
    return result;
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    MonitorInfo info;
    info.name = m.name;
    info.id = m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0])
                            : static_cast<std::uint32_t>(m.name);
    info.primary = m.primary != 0;
    info.x = m.x;
    info.y = m.y;
    info.width = m.width;
    info.height = m.height;
    info.widthMillimeters = m.mwidth;
    info.heightMillimeters = m.mheight;
    info.outputs.assign(m.outputs, m.outputs + m.noutput);
    result.push_back(std::move(info));
  }
  XRRFreeMonitors(monitors);
  return result;
}

inline std::optional<MonitorInfo> findMonitor(Display* display, std::uint32_t id) {
  for (auto& monitor : activeMonitors(display)) {
    if (monitor.id == id)
      return monitor;
    for (RROutput output : monitor.outputs)
      if (output == id)
        return monitor;
  }
  return std::nullopt;
}

// `id`, or without one the primary monitor, else the first.
inline std::optional<MonitorInfo> chooseMonitor(Display* display, std::optional<std::uint32_t> id) {
  if (id)
    return findMonitor(display, *id);
  auto monitors = activeMonitors(display);
  for (auto& monitor : monitors)
    if (monitor.primary)
      return monitor;
  if (monitors.empty())
    return std::nullopt;
  return monitors.front();
}

inline std::string atomName(Display* display, Atom atom) {
  char* text = XGetAtomName(display, atom);
  if (text == nullptr)
    return {};
  std::string name(text);
  XFree(text);
  return name;
}

} // namespace tamberlyn::x11
