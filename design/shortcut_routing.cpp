#include "design/shortcut_routing.h"

#include <algorithm>

namespace tamberlyn::design {

namespace {
// Whether `a` is further in front than `b`: the higher level first, then later in the tree.
bool inFront(const ShortcutOwner& a, const ShortcutOwner& b) {
  if (a.level != b.level)
    return a.level > b.level;
  return a.treePath > b.treePath;
}
} // namespace

ShortcutRoute routeShortcut(std::span<const ShortcutOwner> owners, ShortcutKey key,
                            bool focusedPresses) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < owners.size(); ++i)
    if (owners[i].live)
      order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&owners](std::size_t a, std::size_t b) {
    return inFront(owners[a], owners[b]);
  });
  if (key == ShortcutKey::accept && focusedPresses) {
    const auto panel = std::find_if(order.begin(), order.end(), [&owners](std::size_t index) {
      return owners[index].level != ShortcutLevel::page;
    });
    // The focused control is not behind a panel: it takes Return as a press.
    if (panel == order.end() || owners[*panel].holdsFocus)
      return {std::nullopt, true, true};
  }
  for (const std::size_t index : order) {
    const ShortcutOwner& owner = owners[index];
    const bool handles = key == ShortcutKey::escape ? owner.handlesEscape : owner.handlesAccept;
    if (handles)
      return {index, true};
    // A panel over the page keeps the key even without an action for it.
    if (owner.level != ShortcutLevel::page)
      return {std::nullopt, true};
  }
  return {};
}

} // namespace tamberlyn::design
