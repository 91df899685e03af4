// The settings pages' rules as tables: the Screen row's detail, the display-mode and monitor
// choices, a paired device's detail line and connected mark, the Devices footer and the channel
// line.
#include "host/app/shell/settings_rules.h"

#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

using Mode = SessionDisplayMode;

// Both values of each input are covered: with support false the two modes give the same text, and
// only with support true does the mode pick the text.
TEST(SettingsRulesTest, screenDetailFollowsSupportThenMode) {
  const std::string_view unsupported =
      "This computer can't make an extra screen, so devices see the main screen.";
  const std::string_view separate =
      "The device gets its own screen next to this computer's, like a second monitor.";
  struct Case {
    bool supported;
    Mode mode;
    // Compared with EXPECT_EQ against the whole detail, so a sentence added at its end fails the
    // case too.
    std::string_view starts;
  };
  const std::vector<Case> cases = {
      // Without a separate screen the stored mode does not matter.
      {false, Mode::separate, unsupported},
      {false, Mode::main, unsupported},
      {true, Mode::separate, separate},
      {true, Mode::main,
       "Devices show this computer's screen as it is, so a shared screen keeps its "
       "size. On a device, Fill Screen makes this computer take its shape until you "
       "turn it off. Without a monitor, the computer gets a screen of its own."},
  };
  // These cases carry no label, so the flag and the mode's number are printed to tell which one
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(screenDetail(c.supported, c.mode), c.starts)
        << c.supported << " " << static_cast<int>(c.mode);
}

TEST(SettingsRulesTest, displayModesAndTheirTags) {
  const std::vector<SettingsChoice> expected = {{"main", "This computer's own screen"},
                                                {"separate", "Separate screen for the device"}};
  // The order counts as well as the texts: settings_view_test picks index 1 of the display-mode
  // pop-up and expects "separate" to be stored.
  EXPECT_EQ(displayModeChoices(), expected);
  EXPECT_EQ(displayModeFromTag("main"), Mode::main);
  EXPECT_EQ(displayModeFromTag("separate"), Mode::separate);
  // Tags match by exact case, and an unknown one gives nullopt rather than a default mode, which
  // leaves the fallback to the caller.
  EXPECT_EQ(displayModeFromTag("Separate"), std::nullopt);
  EXPECT_EQ(displayModeFromTag(""), std::nullopt);
  // The tag written for a mode has to be one that displayModeFromTag reads back, or a stored
  // choice would be lost.
  EXPECT_EQ(displayModeTag(Mode::separate), "separate");
}

TEST(SettingsRulesTest, monitorRowNeedsTwoMonitorsAndNotTheSeparateScreen) {
  struct Case {
    std::size_t monitors;
    Mode mode;
    bool shown;
  };
  // The row appears between one monitor and two. The last case keeps two monitors and changes only
  // the mode, so the mode alone hides the row.
  const std::vector<Case> cases = {
      {0, Mode::main, false}, {1, Mode::main, false},     {2, Mode::main, true},
      {3, Mode::main, true},  {2, Mode::separate, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(monitorRowShown(c.monitors, c.mode), c.shown) << c.monitors;
}

TEST(SettingsRulesTest, monitorChoicesStartWithTheMainDisplayTaggedEmpty) {
  const std::vector<DisplayManager::Monitor> two = {{"16-4660-1", "Built-in Display", 1},
                                                    {"7789-23301-884", "Studio Display", 2}};
  // The built-in display's own id, 16-4660-1, appears in no choice, and its name is wrapped in
  // "Main (...)". Only the second monitor keeps its id as the tag and its name unchanged.
  const std::vector<SettingsChoice> expected = {{"", "Main (Built-in Display)"},
                                                {"7789-23301-884", "Studio Display"}};
  EXPECT_EQ(monitorChoices(two), expected);
  // No list read: the main display is still offered, by the computer's generic name.
  EXPECT_EQ(monitorChoices({}), (std::vector<SettingsChoice>{{"", "Main (this computer)"}}));
}

TEST(SettingsRulesTest, deviceDetailAndConnectedMark) {
  struct Case {
    const char* what;
    std::string_view name;
    std::string_view model;
    bool connected;
    std::string expected;
  };
  // The detail is up to two parts joined by " · ". The model is dropped when it is empty or
  // exactly equals the name, and "Connected now" takes the place of the pairing date. So "Studio"
  // with model "Studio" leaves one part, while "studio" with "Studio" keeps both.
  const std::vector<Case> cases = {
      {"model and date", "Ana's iPad", "iPad13,4", false, "iPad13,4 · Paired Jun 15, 2026"},
      {"model and connected", "Ana's iPad", "iPad13,4", true, "iPad13,4 · Connected now"},
      {"model equal to the name", "Studio", "Studio", true, "Connected now"},
      {"model equal to the name, paired", "Studio", "Studio", false, "Paired Jun 15, 2026"},
      {"the name only differs in case", "studio", "Studio", false, "Studio · Paired Jun 15, 2026"},
      {"no model at all", "Tablet", "", false, "Paired Jun 15, 2026"},
  };
  // The date goes in as finished text, so the expectations do not depend on a locale or time zone.
  for (const auto& c : cases)
    EXPECT_EQ(deviceDetail(c.name, c.model, c.connected, "Jun 15, 2026"), c.expected) << c.what;

  // The session's summary carries a name, not an id: every device of that name counts.
  EXPECT_TRUE(deviceConnected("Ana's iPad", std::string("Ana's iPad")));
  // The names are compared by exact case, and without a session no device counts as connected.
  EXPECT_FALSE(deviceConnected("Ana's iPad", std::string("ana's ipad")));
  EXPECT_FALSE(deviceConnected("Ana's iPad", std::nullopt));
}

TEST(SettingsRulesTest, devicesFooterWarnsWhileLoginAccessIsSetUp) {
  EXPECT_EQ(devicesFooter(false), "A removed device has to pair again before it can connect. "
                                  "Choosing Forget on the device does the same.");
  // With login access set up, this text replaces the usual footer instead of being added to it.
  EXPECT_EQ(devicesFooter(true),
            "Removal blocks access while you're signed in. Changes at the login window haven't "
            "been verified; a removed device may still have access there. See Restart & Login for "
            "the system helper's status.");
}

TEST(SettingsRulesTest, channelLineOnlyForANonEmptyText) {
  EXPECT_EQ(buildChannelLine(std::nullopt), std::nullopt);
  // An empty text counts as no text, so a caller only has to test the optional to know whether
  // there is a line to show.
  EXPECT_EQ(buildChannelLine(std::string()), std::nullopt);
  EXPECT_EQ(buildChannelLine(std::string("Beta")), std::string("Beta"));
}

} // namespace
} // namespace tamberlyn
