#pragma once
// The displays of an X screen through RandR 1.5, on a connection of its own used on the main
// queue only. Physical displays are the screen's monitors; the host's own virtual display is a
// monitor without outputs named "TAMBERLYN-21569-19778-<serial>" placed right of the others, in
// framebuffer space that is grown where the server allows it (a monitor that does not fit is
// refused: RandR itself would take it silently). X keeps monitors after their client is gone, so
// the host's leftovers are removed at start and its own monitors when this object goes.
//
// X11 renders a virtual display at one pixel per point. Fill Screen's mirroring is not offered
// here (it answers an error), so the display manager falls back to an existing display.
#include "platform/display_system.h"
#include "platform/linux/x11_connection.h"

#include <map>
#include <memory>
#include <string_view>

namespace tamberlyn {

class XRandRDisplaySystem final : public DisplaySystem, public VirtualDisplayBackend {
public:
  static constexpr std::string_view ownPrefix = "TAMBERLYN-21569-19778-";
  // What `configureMirroring` answers: this system cannot mirror.
  static constexpr std::int32_t mirroringUnsupported = 1004;

  // Nothing without a server or RandR 1.5.
  static std::shared_ptr<XRandRDisplaySystem> open(std::shared_ptr<X11Connection> connection);
  ~XRandRDisplaySystem() override;

  // Removes every monitor named with the host's prefix; how many there were.
  int removeLeftoverMonitors();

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

  // VirtualDisplayBackend
  bool isSupported() override { return true; }
  std::uint32_t backingScale() const override { return 1; }
  DisplayID create(const VirtualDisplayDescriptor& descriptor) override;
  bool applySettings(DisplayID display, const VirtualDisplaySettings& settings) override;
  void destroy(DisplayID display) noexcept override;

  // A stable identifier for a display without EDID: FNV-1a of its output's name, stable only as
  // long as the server names its outputs the same way.
  static std::uint32_t nameHash(std::string_view name);

private:
  struct Own {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    std::optional<DisplayModeInfo> current;
  };

  explicit XRandRDisplaySystem(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  bool place(DisplayID display, Own& own, std::int64_t width, std::int64_t height);

  std::shared_ptr<X11Connection> connection_;
  std::map<DisplayID, Own> own_;
};

} // namespace tamberlyn
