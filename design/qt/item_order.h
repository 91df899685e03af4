#pragma once
// An item's place in its window's item tree, for choosing among items the one furthest in front.
#include <QQuickItem>
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tamberlyn::design {

// Child indices from the root: earlier in view order compares lower, a parent before its
// children.
inline std::vector<std::ptrdiff_t> itemTreePath(const QQuickItem* item) {
  std::vector<std::ptrdiff_t> path;
  for (const QQuickItem* at = item; at && at->parentItem(); at = at->parentItem())
    path.push_back(at->parentItem()->childItems().indexOf(const_cast<QQuickItem*>(at)));
  std::reverse(path.begin(), path.end());
  return path;
}

} // namespace tamberlyn::design
