#pragma once
// Who answers Escape and Return in a window: the innermost shown owner. An open pop-up or menu is
// above a guided tour, a tour above a sheet, a sheet above an inline confirmation or result, and
// those above the page. An owner takes the keys it has an action for; a pop-up, tour, sheet or
// inline panel also keeps the keys it has none for, so nothing behind it acts while it shows. Keys
// that no owner keeps go to the focused control.
//
// Return presses the focused button, as Space does, unless a panel in front of it owns the key:
// a focused button inside the innermost panel (or on the page, with no panel shown) wins over
// that panel's or the page's Return action.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tamberlyn::design {

enum class ShortcutLevel { page, inlinePanel, sheet, tour, popup };
enum class ShortcutKey { escape, accept };

struct ShortcutOwner {
  ShortcutLevel level = ShortcutLevel::page;
  // Shown and enabled: an owner the user cannot see answers nothing.
  bool live = true;
  bool handlesEscape = false;
  bool handlesAccept = false;
  // Its place in the window's item tree as child indices from the root: later is further in
  // front, and a child is inside its parent.
  std::vector<std::ptrdiff_t> treePath;
  // The focused control is inside the panel this owner speaks for.
  bool holdsFocus = false;
};

struct ShortcutRoute {
  // The owner whose action runs; none when the key is kept without one or passed on.
  std::optional<std::size_t> owner;
  // Whether the key stops here; otherwise the focused control gets it as usual.
  bool consumed = false;
  // Return becomes a press of the focused control (consumed is then true, owner none).
  bool pressesFocused = false;
};

// `focusedPresses`: the focused control is a button, tile, menu entry or link that Space presses.
ShortcutRoute routeShortcut(std::span<const ShortcutOwner> owners, ShortcutKey key,
                            bool focusedPresses = false);

} // namespace tamberlyn::design
