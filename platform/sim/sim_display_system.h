/*
 * Answers display queries from two stores: the `physical` list, which is searched first, and the
 * `virtuals` map, which `create` fills and `destroy` empties. An id has to come from `create`
 * before `applySettings` accepts it, and a virtual display is listed online only once settings
 * were applied. Its modes, current mode and bounds all derive from the settings last applied, so
 * `setMode` changes none of them. Mirroring lives apart in `mirrors`, without a check that the
 * displays exist.
 */
#pragma once
// In-process displays for tests: physical displays a test arranges, and virtual displays made
// through the backend side, at a backing scale of 2. A virtual display becomes active with its
// first mode at once, unless `virtualDisplaysStayInactive` is set; mirroring takes hold only when
// `mirroringHolds` is set. Every call is recorded.
#include "platform/display_system.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberlyn {

class SimDisplaySystem final : public DisplaySystem, public VirtualDisplayBackend {
public:
  struct Physical {
    DisplayID id = 0;
    std::string identifier;
    std::optional<std::string> name;
    ScreenRect frame;
    bool active = true;
  };
  struct Virtual {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    bool applied = false;
  };

  // Arranged by the test.
  std::vector<Physical> physical;
  std::optional<DisplayID> mainID;
  bool supported = true;
  bool throwOnCreate = false;
  bool throwOnApply = false;
  bool refuseApply = false;
  bool virtualDisplaysStayInactive = false;
  bool mirroringHolds = true;
  std::int32_t mirrorError = 0;

  // Recorded.
  std::map<DisplayID, Virtual> virtuals;
  std::vector<DisplayID> destroyed;
  int creates = 0;
  int applies = 0;
  int setModes = 0;
  std::vector<std::pair<std::vector<DisplayID>, DisplayID>> mirrorCalls;
  std::map<DisplayID, DisplayID> mirrors;

  // DisplaySystem
  std::vector<DisplayID> onlineDisplays() override {
    std::vector<DisplayID> ids;
    for (const auto& display : physical)
      ids.push_back(display.id);
    for (const auto& [id, display] : virtuals)
      if (display.applied)
        ids.push_back(id);
    return ids;
  }
  // A set `mainID` is returned as it stands, online or not. Without it the first online display
  // wins: physical ones in the order arranged, then virtual ones by ascending id.
  std::optional<DisplayID> mainDisplay() override {
    if (mainID)
      return mainID;
    auto ids = onlineDisplays();
    if (ids.empty())
      return std::nullopt;
    return ids.front();
  }
  bool isActive(DisplayID display) override {
    if (auto* p = findPhysical(display))
      return p->active;
    auto it = virtuals.find(display);
    return it != virtuals.end() && it->second.applied && !virtualDisplaysStayInactive;
  }
  // True from `create` on, before any settings are applied, so a display can be the host's own
  // while it is neither online nor active.
  bool isOwnVirtualDisplay(DisplayID display) override { return virtuals.count(display) != 0; }
  std::string identifier(DisplayID display) override {
    if (auto* p = findPhysical(display))
      return p->identifier;
    return "21569-19778-0";
  }
  std::optional<std::string> name(DisplayID display) override {
    if (auto* p = findPhysical(display))
      return p->name;
    return std::nullopt;
  }
  std::optional<ScreenRect> bounds(DisplayID display) override {
    if (auto* p = findPhysical(display))
      return p->frame;
    // Virtual displays all sit at the origin, sized in points. Without applied modes, or while
    // they stay inactive, there are no bounds.
    auto mode = currentMode(display);
    if (!mode)
      return std::nullopt;
    return ScreenRect{0, 0, static_cast<double>(mode->pointWidth),
                      static_cast<double>(mode->pointHeight)};
  }
  std::vector<DisplayModeInfo> allModes(DisplayID display) override {
    std::vector<DisplayModeInfo> modes;
    auto it = virtuals.find(display);
    if (it == virtuals.end())
      return modes;
    const auto& list = it->second.settings.modes;
    // Settings give modes in pixels, and points are pixels divided by the scale: with `hiDPI` a
    // 2560 x 1440 mode becomes 1280 x 720 points, without it both sizes are equal. The division is
    // whole, so an odd pixel is dropped.
    const std::uint32_t scale = it->second.settings.hiDPI ? 2 : 1;
    for (const auto& mode : list)
      modes.push_back(
          {mode.width / scale, mode.height / scale, mode.width, mode.height, mode.refreshRate});
    return modes;
  }
  std::optional<DisplayModeInfo> currentMode(DisplayID display) override {
    auto modes = allModes(display);
    // The first mode in the settings counts as the current one, so the order of the list matters.
    if (modes.empty() || virtualDisplaysStayInactive)
      return std::nullopt;
    return modes.front();
  }
  bool setMode(DisplayID, const DisplayModeInfo&) override {
    ++setModes;
    return true;
  }
  DisplayID mirroredDisplay(DisplayID display) override {
    auto it = mirrors.find(display);
    return it == mirrors.end() ? 0 : it->second;
  }
  std::int32_t configureMirroring(const std::vector<DisplayID>& displays,
                                  DisplayID target) override {
    // Recorded before the error check, so failed attempts show up too; an error leaves `mirrors`
    // unchanged.
    mirrorCalls.emplace_back(displays, target);
    if (mirrorError != 0)
      return mirrorError;
    // Target 0 ends mirroring and works even when `mirroringHolds` is off. With it off, other
    // targets still return 0 for success but change nothing, which a caller notices only through
    // `mirroredDisplay`.
    if (target == 0 || mirroringHolds)
      for (auto id : displays)
        mirrors[id] = target;
    return 0;
  }

  // VirtualDisplayBackend
  bool isSupported() override { return supported; }
  std::uint32_t backingScale() const override { return 2; }
  DisplayID create(const VirtualDisplayDescriptor& descriptor) override {
    ++creates;
    if (throwOnCreate)
      throw std::runtime_error("no virtual display here");
    // Ids count up from 100 and are not reused after `destroy`. A physical display given the same
    // id would hide the virtual one in most lookups.
    const DisplayID id = nextID_++;
    virtuals[id] = {descriptor, {}, false};
    return id;
  }
  bool applySettings(DisplayID display, const VirtualDisplaySettings& settings) override {
    ++applies;
    if (throwOnApply)
      throw std::runtime_error("settings refused");
    auto it = virtuals.find(display);
    // A refusal, like the throw above, keeps the settings applied earlier.
    if (refuseApply || it == virtuals.end())
      return false;
    it->second.settings = settings;
    it->second.applied = true;
    return true;
  }
  void destroy(DisplayID display) noexcept override {
    destroyed.push_back(display);
    virtuals.erase(display);
  }

private:
  // The first match wins when ids repeat. The pointer goes stale once `physical` grows or shrinks.
  Physical* findPhysical(DisplayID display) {
    auto it = std::find_if(physical.begin(), physical.end(),
                           [display](const Physical& p) { return p.id == display; });
    return it == physical.end() ? nullptr : &*it;
  }
  DisplayID nextID_ = 100;
};

} // namespace tamberlyn
