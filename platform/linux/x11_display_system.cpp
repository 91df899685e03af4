#include "platform/linux/x11_display_system.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <cmath>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include "platform/linux/x11_monitors.h"

#include <X11/Xatom.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("display");
  return instance;
}

std::string joined(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
}

// Vendor, model and serial numbers from an output's EDID block; nothing without one.
std::optional<std::string> edidIdentifier(Display* d, RROutput output) {
  const Atom edid = XInternAtom(d, RR_PROPERTY_RANDR_EDID, True);
  if (edid == 0)
    return std::nullopt;
  unsigned char* data = nullptr;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  if (XRRGetOutputProperty(d, output, edid, 0, 128, False, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (format == 8 && count >= 16) {
    const std::uint32_t vendor = (std::uint32_t{data[8]} << 8) | data[9];
    const std::uint32_t product = std::uint32_t{data[10]} | (std::uint32_t{data[11]} << 8);
    const std::uint32_t serial = std::uint32_t{data[12]} | (std::uint32_t{data[13]} << 8) |
                                 (std::uint32_t{data[14]} << 16) | (std::uint32_t{data[15]} << 24);
    result = joined(vendor, product, serial);
  }
  XFree(data);
  return result;
}

std::optional<std::string> outputName(Display* d, RROutput output) {
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!resources)
    return std::nullopt;
  std::optional<std::string> name;
  if (XRROutputInfo* info = XRRGetOutputInfo(d, resources, output)) {
    name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return name;
}

} // namespace

std::uint32_t XRandRDisplaySystem::nameHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::shared_ptr<XRandRDisplaySystem>
XRandRDisplaySystem::open(std::shared_ptr<X11Connection> connection) {
  if (!connection)
    return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(connection->display(), &eventBase, &errorBase) ||
      !XRRQueryVersion(connection->display(), &major, &minor) || major < 1 ||
      (major == 1 && minor < 5))
    return nullptr;
  std::shared_ptr<XRandRDisplaySystem> system(new XRandRDisplaySystem(std::move(connection)));
  if (const int removed = system->removeLeftoverMonitors(); removed > 0)
    log().notice("removed {} virtual displays an earlier run left behind", removed);
  return system;
}

XRandRDisplaySystem::~XRandRDisplaySystem() {
  while (!own_.empty())
    destroy(own_.begin()->first);
}

int XRandRDisplaySystem::removeLeftoverMonitors() {
  Display* d = connection_->display();
  int removed = 0;
  for (const auto& monitor : x11::activeMonitors(d)) {
    if (!monitor.outputs.empty() || own_.count(monitor.id))
      continue;
    if (x11::atomName(d, monitor.name).rfind(ownPrefix, 0) == 0) {
      XRRDeleteMonitor(d, connection_->rootWindow(), monitor.name);
      ++removed;
    }
  }
  XSync(d, False);
  return removed;
}

std::vector<DisplayID> XRandRDisplaySystem::onlineDisplays() {
  std::vector<DisplayID> ids;
  for (const auto& monitor : x11::activeMonitors(connection_->display()))
    ids.push_back(monitor.id);
  return ids;
}

std::optional<DisplayID> XRandRDisplaySystem::mainDisplay() {
  auto monitor = x11::chooseMonitor(connection_->display(), std::nullopt);
  if (!monitor)
    return std::nullopt;
  return monitor->id;
}

bool XRandRDisplaySystem::isActive(DisplayID display) {
  return x11::findMonitor(connection_->display(), display).has_value();
}

bool XRandRDisplaySystem::isOwnVirtualDisplay(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  return monitor && monitor->outputs.empty() &&
         x11::atomName(connection_->display(), monitor->name).rfind(ownPrefix, 0) == 0;
}

std::string XRandRDisplaySystem::identifier(DisplayID display) {
  Display* d = connection_->display();
  auto monitor = x11::findMonitor(d, display);
  if (!monitor)
    return joined(0, 0, 0);
  if (monitor->outputs.empty()) {
    if (auto it = own_.find(display); it != own_.end())
      return joined(it->second.descriptor.vendorID, it->second.descriptor.productID,
                    it->second.descriptor.serialNum);
    return joined(0, 0, nameHash(x11::atomName(d, monitor->name)));
  }
  const RROutput output = monitor->outputs.front();
  if (auto edid = edidIdentifier(d, output))
    return *edid;
  return joined(0, 0, nameHash(outputName(d, output).value_or(x11::atomName(d, monitor->name))));
}

std::optional<std::string> XRandRDisplaySystem::name(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  if (!monitor)
    return std::nullopt;
  auto text = x11::atomName(connection_->display(), monitor->name);
  if (text.empty())
    return std::nullopt;
  return text;
}

std::optional<ScreenRect> XRandRDisplaySystem::bounds(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  if (!monitor)
    return std::nullopt;
  return ScreenRect{static_cast<double>(monitor->x), static_cast<double>(monitor->y),
                    static_cast<double>(monitor->width), static_cast<double>(monitor->height)};
}

std::vector<DisplayModeInfo> XRandRDisplaySystem::allModes(DisplayID display) {
  std::vector<DisplayModeInfo> modes;
  if (auto it = own_.find(display); it != own_.end()) {
    // X monitors have no modes: the list the display was given is its list.
    for (const auto& mode : it->second.settings.modes)
      modes.push_back({mode.width, mode.height, mode.width, mode.height, mode.refreshRate});
    return modes;
  }
  if (auto current = currentMode(display))
    modes.push_back(*current);
  return modes;
}

std::optional<DisplayModeInfo> XRandRDisplaySystem::currentMode(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  if (!monitor)
    return std::nullopt;
  double rate = 60;
  if (auto it = own_.find(display); it != own_.end() && it->second.current)
    rate = it->second.current->refreshRate;
  return DisplayModeInfo{monitor->width, monitor->height, monitor->width, monitor->height, rate};
}

bool XRandRDisplaySystem::setMode(DisplayID display, const DisplayModeInfo& mode) {
  auto it = own_.find(display);
  // Physical outputs keep the mode their user chose.
  if (it == own_.end())
    return false;
  if (!place(display, it->second, mode.pixelWidth, mode.pixelHeight))
    return false;
  it->second.current = mode;
  return true;
}

DisplayID XRandRDisplaySystem::mirroredDisplay(DisplayID) {
  return 0;
}

std::int32_t XRandRDisplaySystem::configureMirroring(const std::vector<DisplayID>&,
                                                     DisplayID target) {
  return target == 0 ? 0 : mirroringUnsupported;
}

DisplayID XRandRDisplaySystem::create(const VirtualDisplayDescriptor& descriptor) {
  const std::string name = std::string(ownPrefix) + std::to_string(descriptor.serialNum);
  const Atom atom = XInternAtom(connection_->display(), name.c_str(), False);
  if (atom == 0)
    return 0;
  own_[static_cast<DisplayID>(atom)] = Own{descriptor, {}, std::nullopt};
  return static_cast<DisplayID>(atom);
}

bool XRandRDisplaySystem::applySettings(DisplayID display, const VirtualDisplaySettings& settings) {
  auto it = own_.find(display);
  if (it == own_.end() || settings.modes.empty())
    return false;
  const auto& first = settings.modes.front();
  if (!place(display, it->second, first.width, first.height))
    return false;
  it->second.settings = settings;
  it->second.current =
      DisplayModeInfo{first.width, first.height, first.width, first.height, first.refreshRate};
  return true;
}

bool XRandRDisplaySystem::place(DisplayID display, Own& own, std::int64_t width,
                                std::int64_t height) {
  Display* d = connection_->display();
  const Window root = connection_->rootWindow();
  if (width < 1 || height < 1 || width > 32767 || height > 32767)
    return false;
  // Right of everything else on the screen.
  std::int64_t left = 0;
  for (const auto& monitor : x11::activeMonitors(d))
    if (monitor.id != display)
      left = std::max<std::int64_t>(left, std::int64_t{monitor.x} + monitor.width);
  const std::int64_t right = left + width;
  if (right > 32767)
    return false;
  const int screen = DefaultScreen(d);
  std::int64_t framebufferWidth = DisplayWidth(d, screen);
  std::int64_t framebufferHeight = DisplayHeight(d, screen);
  if (right > framebufferWidth || height > framebufferHeight) {
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    XRRGetScreenSizeRange(d, root, &minWidth, &minHeight, &maxWidth, &maxHeight);
    const std::int64_t wantWidth = std::max(right, framebufferWidth);
    const std::int64_t wantHeight = std::max(height, framebufferHeight);
    if (wantWidth <= maxWidth && wantHeight <= maxHeight) {
      // 96 pixels per inch, as X servers assume.
      XRRSetScreenSize(d, root, static_cast<int>(wantWidth), static_cast<int>(wantHeight),
                       static_cast<int>(std::lround(static_cast<double>(wantWidth) * 25.4 / 96)),
                       static_cast<int>(std::lround(static_cast<double>(wantHeight) * 25.4 / 96)));
      XSync(d, False);
    }
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, root, &attributes);
    framebufferWidth = attributes.width;
    framebufferHeight = attributes.height;
    if (right > framebufferWidth || height > framebufferHeight)
      return false; // RandR would take it, but nothing could be drawn there
  }
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  if (!monitor)
    return false;
  // The server refuses a second monitor of the same name: the old geometry goes first.
  if (x11::findMonitor(d, display))
    XRRDeleteMonitor(d, root, static_cast<Atom>(display));
  monitor->name = static_cast<Atom>(display);
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = static_cast<int>(left);
  monitor->y = 0;
  monitor->width = static_cast<int>(width);
  monitor->height = static_cast<int>(height);
  monitor->mwidth = static_cast<int>(std::lround(own.descriptor.widthMillimeters));
  monitor->mheight = static_cast<int>(std::lround(own.descriptor.heightMillimeters));
  XRRSetMonitor(d, root, monitor);
  XFree(monitor);
  XSync(d, False);
  return true;
}

void XRandRDisplaySystem::destroy(DisplayID display) noexcept {
  if (own_.erase(display) == 0)
    return;
  XRRDeleteMonitor(connection_->display(), connection_->rootWindow(), static_cast<Atom>(display));
  XSync(connection_->display(), False);
}

} // namespace tamberlyn
