#pragma once
// The monitors of GNOME's compositor as its display configuration service reports them
// (org.gnome.Mutter.DisplayConfig.GetCurrentState), and a display system and monitor frames
// built on them. A display's id is a hash of its connector's name, stable while the compositor
// names its connectors the same way; its identifier is built as X11 builds one for a display
// without EDID numbers, so that a device's chosen monitor is found again either way.
#include "platform/display_bounds.h"
#include "platform/display_system.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace tamberlyn {

struct MutterMonitor {
  std::string connector;
  std::string vendor;
  std::string product;
  std::string serial;
  std::string displayName;
  // The monitor's frame in the compositor's layout (logical pixels), and its current mode.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1;
  bool primary = false;
  int modeWidth = 0;
  int modeHeight = 0;
  double refreshRate = 0;
};

// Reads GetCurrentState's reply; only active monitors (those in a logical monitor) are listed.
// Every size the compositor sent is checked: a monitor with a size out of range is left out.
// Nothing when the reply does not have the expected shape.
std::optional<std::vector<MutterMonitor>> parseMutterState(sd_bus_message* reply);

class MutterDisplayConfig final : public DisplaySystem, public DisplayBounds {
public:
  // On `busAddress`, or the user's session bus when absent; nothing when the service is not there.
  static std::shared_ptr<MutterDisplayConfig>
  open(const std::optional<std::string>& busAddress = std::nullopt);
  ~MutterDisplayConfig() override;

  static std::uint32_t displayID(const std::string& connector);

  // The monitors now; empty when the compositor does not answer.
  std::vector<MutterMonitor> monitors();
  std::optional<MutterMonitor> monitor(DisplayID display);

  // DisplaySystem
  std::vector<DisplayID> onlineDisplays() override;
  std::optional<DisplayID> mainDisplay() override;
  bool isActive(DisplayID display) override;
  bool isOwnVirtualDisplay(DisplayID display) override;
  std::string identifier(DisplayID display) override;
  std::optional<std::string> name(DisplayID display) override;
  std::optional<ScreenRect> bounds(DisplayID display) override;
  std::vector<DisplayModeInfo> allModes(DisplayID display) override;
  std::optional<DisplayModeInfo> currentMode(DisplayID display) override;
  bool setMode(DisplayID display, const DisplayModeInfo& mode) override;
  DisplayID mirroredDisplay(DisplayID display) override;
  std::int32_t configureMirroring(const std::vector<DisplayID>& displays,
                                  DisplayID target) override;

  // What `configureMirroring` answers: the compositor's layout is not changed from here.
  static constexpr std::int32_t mirroringUnsupported = 1004;

private:
  explicit MutterDisplayConfig(sd_bus* bus) : bus_(bus) {}
  std::mutex lock_;
  sd_bus* bus_;
};

} // namespace tamberlyn
