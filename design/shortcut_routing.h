#pragma once
// Who answers Escape and Return in a window: the innermost shown owner. A guided tour is above a
// sheet, a sheet above an inline confirmation or result, and those above the page. An owner takes
// the keys it has an action for; a tour, sheet or inline panel also keeps the keys it has none for,
// so nothing behind it acts while it shows. Keys that no owner keeps go to the focused control.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tamberlyn::design {

enum class ShortcutLevel { page, inlinePanel, sheet, tour };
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
};

struct ShortcutRoute {
  // The owner whose action runs; none when the key is kept without one or passed on.
  std::optional<std::size_t> owner;
  // Whether the key stops here; otherwise the focused control gets it as usual.
  bool consumed = false;
};

ShortcutRoute routeShortcut(std::span<const ShortcutOwner> owners, ShortcutKey key);

} // namespace tamberlyn::design
