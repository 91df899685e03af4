#pragma once
// The displays of an X screen through RandR 1.5, on a connection of its own used on the main
// queue only. Physical displays are the screen's monitors; the host's own virtual display is a
// monitor without outputs named "TAMBERLYN-21569-19778-<serial>" placed right of the others, in
// framebuffer space that is grown where the server allows it (a monitor that does not fit is
// refused: RandR itself would take it silently). X keeps monitors after their client is gone, so
// the host's leftovers are removed at start and its own monitors when this object goes. The
// framebuffer goes back to the size it had when the last of the host's monitors goes.
//
// A monitor without outputs has no CRTC scanning it, and an X server keeps the pointer inside the
// areas its CRTCs scan: every click the device sends there would land on the edge of a physical
// display. `pointerCanEnter` moves the pointer into the monitor and reads it back, so that the
// display manager shares an existing display instead of one the device could not click on.
//
// X11 renders a virtual display at one pixel per point. Fill Screen's mirroring re-points the
// CRTCs of the physical monitors at the virtual monitor's area, in a mode of its size. X keeps
// that after the host is gone, so with a folder to keep it in, each CRTC's set-up is written down
// before it is first changed, put back when the mirroring ends or this object goes, and put back
// by the next start after a crash. Without a folder, or where a monitor has no CRTC, mirroring
// answers an error and the display manager falls back to an existing display.
#include "platform/display_system.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_crtc_setup.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace tamberlyn {

class XRandRDisplaySystem final : public DisplaySystem, public VirtualDisplayBackend {
public:
  static constexpr std::string_view ownPrefix = "TAMBERLYN-21569-19778-";
  // What `configureMirroring` answers: this system cannot mirror these displays.
  static constexpr std::int32_t mirroringUnsupported = 1004;
  // What it answers when the server or the set-up file refused a step (nothing was changed).
  static constexpr std::int32_t mirroringFailed = 1001;
  // The prefix of the modes the host adds to outputs for mirroring.
  static constexpr std::string_view ownModePrefix = "TAMBERLYN-";

  // Nothing without a server or RandR 1.5. With `setupFolder`, Fill Screen's CRTC set-up is kept
  // there, and what an earlier run left re-pointed is put back first.
  static std::shared_ptr<XRandRDisplaySystem>
  open(std::shared_ptr<X11Connection> connection,
       std::optional<std::filesystem::path> setupFolder = std::nullopt);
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
  bool pointerCanEnter(DisplayID display) override;

  // A stable identifier for a display without EDID: FNV-1a of its output's name, stable only as
  // long as the server names its outputs the same way.
  static std::uint32_t nameHash(std::string_view name);

private:
  struct Framebuffer {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t widthMillimeters = 0;
    std::int64_t heightMillimeters = 0;
  };
  struct Own {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    std::optional<DisplayModeInfo> current;
  };

  explicit XRandRDisplaySystem(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  bool place(DisplayID display, Own& own, std::int64_t width, std::int64_t height);
  // Whether the pointer can be moved into the area, which is left where it was.
  bool pointerReaches(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height);
  Framebuffer framebuffer();
  // Sets the framebuffer's size; false when the server kept another.
  bool resizeFramebuffer(const Framebuffer& size);
  // The framebuffer back to its size before the host grew it, once none of the host's monitors
  // is placed.
  void restoreFramebuffer();
  std::int32_t mirror(const std::vector<DisplayID>& displays, DisplayID target);
  // Puts back the saved CRTCs `which` selects and forgets them; false when one could not be put
  // back.
  template <typename Which> bool restore(Which which);
  // Puts `saved` back when the CRTC still shows what the host set; false when X refused.
  bool restoreOne(const SavedCrtc& saved);
  void removeUnusedOwnModes();
  [[nodiscard]] bool saveSetup();

  std::shared_ptr<X11Connection> connection_;
  std::map<DisplayID, Own> own_;
  // The size before the host first grew the framebuffer, and the size it grew it to.
  std::optional<Framebuffer> framebufferBefore_;
  Framebuffer framebufferGrown_;
  std::optional<CrtcSetupFile> setupFile_;
  CrtcSetup setup_;
};

} // namespace tamberlyn
