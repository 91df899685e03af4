// The card rules: the permissions card's title, its rows' buttons and its repair block, and one
// medium's status line on both sides of the live window.
#include "host/app/shell/cards.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Fix = HostController::AccessFix;

TEST(MediaRowTest, LiveStrictlyInsideTheWindowThenNoSignalOrOff) {
  const Duration now = 100s;
  struct Case {
    bool wanted;
    std::optional<Duration> lastData;
    std::string_view kind;
    std::string_view value;
  };
  const std::vector<Case> cases{
      {true, now - 1490ms, "good", "Live"},           {false, now - 1490ms, "good", "Live"},
      {true, now - 1500ms, "attention", "No signal"}, {false, now - 1500ms, "off", "Off"},
      {true, std::nullopt, "attention", "No signal"}, {false, std::nullopt, "off", "Off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto line = Cards::mediaLine(c.wanted, c.lastData, now);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.value, c.value);
  }
}

TEST(PermissionRowTest, AtMostOneButtonByStateAndOwner) {
  using Cards::RowButton;
  EXPECT_EQ(Cards::rowButton(true, true, false), RowButton::none);
  EXPECT_EQ(Cards::rowButton(true, false, true), RowButton::manage);
  EXPECT_EQ(Cards::rowButton(false, false, true), RowButton::none);
  EXPECT_EQ(Cards::rowButton(false, true, true), RowButton::allow);
}

TEST(PermissionsCardTest, RepairCaseDecidesTitleAndBlock) {
  // Only a desktop that keeps a grant per app has an old entry to clear.
  const auto grants = desktopAccess(DesktopKind::x11, true, true, {"/usr/bin/desktop-settings"});
  const auto x11 = desktopAccess(DesktopKind::x11, true, true);
  EXPECT_FALSE(Cards::repairCase(grants, false, false, false));
  EXPECT_FALSE(Cards::repairCase(grants, true, true, true));
  EXPECT_TRUE(Cards::repairCase(grants, true, true, false));
  EXPECT_FALSE(Cards::repairCase(x11, true, true, false));
  EXPECT_EQ(Cards::permissionsTitle(grants, false).title, "Allow two things");
  EXPECT_EQ(Cards::permissionsTitle(grants, true).title,
            "This desktop doesn't recognize this copy yet");
  // A desktop that cannot share says so whatever was asked before.
  EXPECT_EQ(
      Cards::permissionsTitle(desktopAccess(DesktopKind::otherWayland, false, false), true).title,
      "This desktop can't be shared");

  struct Case {
    Fix fix;
    Cards::RepairBlock::Kind kind;
    std::string text;
    bool reopenPrimary;
  };
  const std::string failure = "This desktop didn't let Tamberlyn clear its old entry.";
  const std::vector<Case> cases{
      {Fix{}, Cards::RepairBlock::Kind::fixButton, "Fix access", true},
      {Fix{Fix::State::working, {}}, Cards::RepairBlock::Kind::working, "Clearing the old entry…",
       false},
      {Fix{Fix::State::askedAgain, {}}, Cards::RepairBlock::Kind::askedAgain,
       "Switch Tamberlyn Host on where this desktop just asked. Screen sharing starts working "
       "after Tamberlyn reopens.",
       true},
      {Fix{Fix::State::failed, failure}, Cards::RepairBlock::Kind::failed, failure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto block = Cards::repairBlock(true, c.fix);
    EXPECT_EQ(block.kind, c.kind);
    EXPECT_EQ(block.text, c.text);
    EXPECT_EQ(block.reopenPrimary, c.reopenPrimary);
    // Outside the repair case there is no block, whatever the repair's state.
    EXPECT_EQ(Cards::repairBlock(false, c.fix).kind, Cards::RepairBlock::Kind::none);
  }
}

} // namespace
} // namespace tamberlyn
