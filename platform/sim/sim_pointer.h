#pragma once
// In-process cursor, pointer and display frames that tests set directly.
#include "platform/cursor_source.h"
#include "platform/display_bounds.h"
#include "platform/pointer_locator.h"

#include <cstdint>
#include <map>
#include <optional>

namespace tamberlyn {

class SimCursorSource final : public CursorSource {
public:
  std::optional<CursorImage> cursor;
  // Counts each call, also those that find no cursor.
  int reads = 0;
  std::optional<CursorImage> currentCursor() override {
    ++reads;
    return cursor;
  }
};

class SimPointerLocator final : public PointerLocator {
public:
  std::optional<ScreenPoint> location;
  std::optional<ScreenPoint> pointerLocation() override { return location; }
};

class SimDisplayBounds final : public DisplayBounds {
public:
  std::map<std::uint32_t, ScreenRect> displays;
  // Not checked against `displays`: an id missing there is still reported as main, while `bounds`
  // gives nothing for it.
  std::optional<std::uint32_t> main;
  std::optional<ScreenRect> bounds(std::uint32_t displayID) override {
    const auto found = displays.find(displayID);
    if (found == displays.end())
      return std::nullopt;
    return found->second;
  }
  std::optional<std::uint32_t> mainDisplay() override { return main; }
};

} // namespace tamberlyn
