#pragma once
// The computer's displays as the display manager sees them, and the service that adds a display
// of the host's own. Both are used on the main queue only.
#include "platform/display_bounds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// A display as the system numbers it.
using DisplayID = std::uint32_t;

// One mode of a display: its size in points and pixels and its refresh rate in Hz.
struct DisplayModeInfo {
  std::int64_t pointWidth = 0;
  std::int64_t pointHeight = 0;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  double refreshRate = 0;
  friend bool operator==(const DisplayModeInfo&, const DisplayModeInfo&) = default;
};

class DisplaySystem {
public:
  virtual ~DisplaySystem() = default;
  // Whether the reading calls below (displays, names, identifiers, modes) may come from any
  // thread; by default only from the main queue.
  virtual bool readableAnywhere() const { return false; }
  // Every online display, the host's own virtual displays included, in the system's order.
  virtual std::vector<DisplayID> onlineDisplays() = 0;
  // The main display; nothing when the computer has none.
  virtual std::optional<DisplayID> mainDisplay() = 0;
  virtual bool isActive(DisplayID display) = 0;
  // Whether the display is one the host made (its vendor number is the host's).
  virtual bool isOwnVirtualDisplay(DisplayID display) = 0;
  // The stable identifier: vendor, model and serial numbers in decimal joined by "-".
  virtual std::string identifier(DisplayID display) = 0;
  // The name the system shows for the display, if it has one.
  virtual std::optional<std::string> name(DisplayID display) = 0;
  // Frame in global coordinates, in points.
  virtual std::optional<ScreenRect> bounds(DisplayID display) = 0;
  virtual std::vector<DisplayModeInfo> allModes(DisplayID display) = 0;
  virtual std::optional<DisplayModeInfo> currentMode(DisplayID display) = 0;
  virtual bool setMode(DisplayID display, const DisplayModeInfo& mode) = 0;
  // The display `display` mirrors; 0 when none.
  virtual DisplayID mirroredDisplay(DisplayID display) = 0;
  // In one configuration, points each of `displays` at `target` (0 ends their mirroring); the
  // system's error code, 0 on success. Nothing changes when it fails.
  virtual std::int32_t configureMirroring(const std::vector<DisplayID>& displays,
                                          DisplayID target) = 0;
};

// What a virtual display is made with.
struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t maxPixelsWide = 0;
  std::uint32_t maxPixelsHigh = 0;
  double widthMillimeters = 0;
  double heightMillimeters = 0;
  std::uint32_t vendorID = 0;
  std::uint32_t productID = 0;
  std::uint32_t serialNum = 0;
};

struct VirtualDisplayMode {
  std::uint32_t width = 0; // pixels
  std::uint32_t height = 0;
  double refreshRate = 0;
  friend bool operator==(const VirtualDisplayMode&, const VirtualDisplayMode&) = default;
};

struct VirtualDisplaySettings {
  bool hiDPI = false;
  std::vector<VirtualDisplayMode> modes; // the first is applied
};

// Makes, configures and removes the host's virtual displays. Any operation may throw
// std::exception; the caller turns that into a failure.
class VirtualDisplayBackend {
public:
  virtual ~VirtualDisplayBackend() = default;
  virtual bool isSupported() = 0;
  // Pixels per point of a HiDPI display: 2 where the system renders in points, 1 on X11, where a
  // doubled framebuffer would only show a desktop of tiny text on the device.
  virtual std::uint32_t backingScale() const = 0;
  // The new display's id, 0 when none was made.
  virtual DisplayID create(const VirtualDisplayDescriptor& descriptor) = 0;
  virtual bool applySettings(DisplayID display, const VirtualDisplaySettings& settings) = 0;
  // Removes the display; never throws.
  virtual void destroy(DisplayID display) noexcept = 0;
  // Whether the pointer can be moved onto the display as it is now shown. A system may keep the
  // pointer out of a display that nothing scans out (X11 keeps it inside its CRTCs' areas); the
  // device's clicks would then land elsewhere.
  virtual bool pointerCanEnter(DisplayID) { return true; }
};

} // namespace tamberlyn
