// Who answers Escape and Return: the innermost shown owner, panels over the page keeping both
// keys, the page passing on what it has no action for.
#include "design/shortcut_routing.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::design {
namespace {

using Level = ShortcutLevel;

// Takes `live` and `holdsFocus` last so most rows can leave them out, but fills the struct with
// `live` second. Both flags default to a shown owner without focus. `path` is the owner's place in
// the tree, one child index per level. The rows order paths as vectors compare: {0, 1} is in front
// of {0, 0, 5}, and {0, 0} is in front of its own parent {0}.
ShortcutOwner owner(Level level, bool escape, bool accept, std::vector<std::ptrdiff_t> path,
                    bool live = true, bool holdsFocus = false) {
  return {level, live, escape, accept, std::move(path), holdsFocus};
}

// `owner` is an index into this row's `owners` as listed, not a rank after sorting: with {tour,
// page, sheet} the tour answers as 0. Without an owner, `consumed` separates two outcomes: true
// means a panel swallowed the key, false means it is passed on.
struct RouteCase {
  std::string name;
  std::vector<ShortcutOwner> owners;
  ShortcutKey key;
  std::optional<std::size_t> owner;
  bool consumed;
};

TEST(ShortcutRouting, InnermostShownOwnerAnswers) {
  // The three sit at different places in the tree as well as on different levels. The page and the
  // sheet are siblings under 0, and the tour is on a branch of its own. The page deliberately has
  // no Return, which the pass-on row needs.
  const auto page = owner(Level::page, true, false, {0, 0});
  const auto sheet = owner(Level::sheet, true, true, {0, 1});
  const auto tour = owner(Level::tour, true, true, {1});
  // Levels decide first and paths only break ties within a level. The inline panel at {0, 0, 3}
  // lies deeper than the sheet at {0, 1}, yet the sheet still answers. A panel lacking the action
  // ends the search, while a page lacking it lets the search go on to the page behind.
  const std::vector<RouteCase> cases = {
      {"no owner: the focused control gets it", {}, ShortcutKey::escape, std::nullopt, false},
      {"the page's Escape", {page}, ShortcutKey::escape, 0, true},
      {"the page has no Return: passed on", {page}, ShortcutKey::accept, std::nullopt, false},
      {"the sheet before the page", {page, sheet}, ShortcutKey::escape, 1, true},
      {"the tour before the sheet, whatever the order given",
       {tour, page, sheet},
       ShortcutKey::accept,
       0,
       true},
      {"a hidden tour answers nothing",
       {page, owner(Level::tour, true, true, {1}, false)},
       ShortcutKey::escape,
       0,
       true},
      {"a sheet without a Return action keeps it from the page",
       {owner(Level::page, true, true, {0}), owner(Level::sheet, true, false, {0, 2})},
       ShortcutKey::accept,
       std::nullopt,
       true},
      {"an inline confirmation keeps Escape from the page",
       {page, owner(Level::inlinePanel, false, true, {0, 0, 3})},
       ShortcutKey::escape,
       std::nullopt,
       true},
      {"an inline confirmation under a sheet gives way to it",
       {owner(Level::inlinePanel, true, true, {0, 0, 3}), sheet},
       ShortcutKey::escape,
       1,
       true},
      {"of two pages the later in the tree",
       {owner(Level::page, true, false, {0, 1}), owner(Level::page, true, false, {0, 0, 5})},
       ShortcutKey::escape,
       0,
       true},
      {"a page inside another page is in front of it",
       {owner(Level::page, true, false, {0}), owner(Level::page, true, false, {0, 0})},
       ShortcutKey::escape,
       1,
       true},
      {"the inner page without Return passes it to the outer one",
       {owner(Level::page, false, true, {0}), owner(Level::page, true, false, {0, 0})},
       ShortcutKey::accept,
       0,
       true},
  };
  for (const auto& c : cases) {
    // No third argument is passed, so these rows rely on the default for whether the focused
    // control takes Return.
    const ShortcutRoute route = routeShortcut(c.owners, c.key);
    EXPECT_EQ(route.owner, c.owner) << c.name;
    EXPECT_EQ(route.consumed, c.consumed) << c.name;
  }
}

// Return on a focused button presses it unless a panel in front of the button owns the key; a
// pop-up is in front of everything, and Escape never goes to the button.
TEST(ShortcutRouting, ReturnPressesTheFocusedControlUnlessAPanelIsInFront) {
  const auto pageReturn = owner(Level::page, true, true, {0});
  // The fifth argument is spelled out only to reach the sixth, `holdsFocus`. That flag is the one
  // difference between this sheet and `sheetElsewhere`, so rows that swap them test focus alone.
  const auto sheetAround = owner(Level::sheet, true, true, {0, 1}, true, true);
  const auto sheetElsewhere = owner(Level::sheet, true, true, {0, 1});
  const auto popUpAround = owner(Level::popup, true, true, {2}, true, true);
  const auto popUpElsewhere = owner(Level::popup, true, true, {2});
  // `focusedPresses` is an input, whether the focused control is one that Return presses, and
  // `presses` is the expected outcome. In each row either `owner` is set or `presses` is true,
  // never both, since one key press has one taker.
  struct Case {
    std::string name;
    std::vector<ShortcutOwner> owners;
    ShortcutKey key;
    bool focusedPresses;
    std::optional<std::size_t> owner;
    bool presses;
  };
  // The page's owner never holds focus here, yet a focused button still wins over it, because a
  // page is not a panel in front. A live sheet or pop-up with the same flag unset does take
  // Return, here as index 1.
  const std::vector<Case> cases = {
      {"a button with no owner at all", {}, ShortcutKey::accept, true, std::nullopt, true},
      {"a button on the page wins over the page's Return",
       {pageReturn},
       ShortcutKey::accept,
       true,
       std::nullopt,
       true},
      {"a text field leaves Return to the page",
       {pageReturn},
       ShortcutKey::accept,
       false,
       0,
       false},
      {"Escape on a button is still the page's", {pageReturn}, ShortcutKey::escape, true, 0, false},
      {"a button inside the sheet",
       {pageReturn, sheetAround},
       ShortcutKey::accept,
       true,
       std::nullopt,
       true},
      {"a button behind the sheet: the sheet's Return",
       {pageReturn, sheetElsewhere},
       ShortcutKey::accept,
       true,
       1,
       false},
      {"a hidden sheet is no panel",
       {pageReturn, owner(Level::sheet, true, true, {0, 1}, false)},
       ShortcutKey::accept,
       true,
       std::nullopt,
       true},
      {"a menu's entry",
       {pageReturn, sheetElsewhere, popUpAround},
       ShortcutKey::accept,
       true,
       std::nullopt,
       true},
      {"an open pop-up over its focused box chooses",
       {pageReturn, popUpElsewhere},
       ShortcutKey::accept,
       false,
       1,
       false},
      {"an open pop-up over a focused button still chooses",
       {pageReturn, popUpElsewhere},
       ShortcutKey::accept,
       true,
       1,
       false},
      {"an open pop-up's Escape, not the page's",
       {pageReturn, popUpElsewhere},
       ShortcutKey::escape,
       false,
       1,
       false},
      {"a pop-up over the tour",
       {owner(Level::tour, true, true, {1}), popUpElsewhere},
       ShortcutKey::escape,
       false,
       1,
       false},
  };
  for (const auto& c : cases) {
    const ShortcutRoute route = routeShortcut(c.owners, c.key, c.focusedPresses);
    EXPECT_EQ(route.owner, c.owner) << c.name;
    EXPECT_EQ(route.pressesFocused, c.presses) << c.name;
    // Pressing the focused control also counts as consuming the key. The first row has no owners
    // and is still consumed, unlike the ownerless row in the test above.
    EXPECT_TRUE(route.consumed) << c.name;
  }
}

} // namespace
} // namespace tamberlyn::design
