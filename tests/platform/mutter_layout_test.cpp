// Fill Screen's choice on GNOME's Wayland session, without a compositor: which mode each monitor
// mirrors the host's display in, when none fits, and what of a saved layout can come back.
#include "platform/linux/mutter_display_config.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Mode = MutterLayout::Mode;

MutterLayout::Monitor monitor(std::string connector, std::vector<Mode> modes) {
  MutterLayout::Monitor m;
  m.connector = std::move(connector);
  m.modes = std::move(modes);
  return m;
}

// Two monitors side by side, DP-1 primary at scale 2 (1280 × 800 in the layout), and the host's
// virtual monitor at 1280 × 720 right of them.
MutterLayout twoMonitorsAndOurs() {
  MutterLayout layout;
  layout.serial = 7;
  layout.logicalLayout = true;
  layout.monitors = {
      monitor("DP-1", {{"2560x1600@60", 2560, 1600, 60, true, true},
                       {"1280x720@60", 1280, 720, 60, false, false},
                       {"1280x720@50", 1280, 720, 50, false, false}}),
      monitor("HDMI-1", {{"1920x1080@60", 1920, 1080, 60, true, true},
                         {"1280x720@50", 1280, 720, 50, false, true},
                         {"1280x720@59.94", 1280, 720, 59.94, false, false}}),
      monitor("Meta-0", {{"1280x720@60.000", 1280, 720, 60, true, true}}),
  };
  layout.logical = {{{0, 0, 2, 0, true}, {"DP-1"}},
                    {{1280, 0, 1, 0, false}, {"HDMI-1"}},
                    {{3200, 0, 1, 0, false}, {"Meta-0"}}};
  return layout;
}

using Logical = MutterMonitorsConfig::Logical;

TEST(MutterFillScreen, EachMonitorMirrorsInTheModeOfTheDisplaysSizeNearestItsRate) {
  const auto layout = twoMonitorsAndOurs();
  struct Case {
    const char* what;
    std::vector<std::string> connectors;
    std::optional<MutterMonitorsConfig> expected;
  };
  const Case cases[] = {
      {"both monitors, at the origin, primary",
       {"DP-1", "HDMI-1"},
       MutterMonitorsConfig{{Logical{{0, 0, 1, 0, true},
                                     {{"Meta-0", "1280x720@60.000"},
                                      {"DP-1", "1280x720@60"},
                                      {"HDMI-1", "1280x720@59.94"}}}}}},
      {"one monitor: the other keeps its place",
       {"HDMI-1"},
       MutterMonitorsConfig{
           {Logical{{0, 0, 2, 0, true}, {{"DP-1", "2560x1600@60"}}},
            Logical{{3200, 0, 1, 0, false},
                    {{"Meta-0", "1280x720@60.000"}, {"HDMI-1", "1280x720@59.94"}}}}}},
      {"an unknown monitor", {"DP-9"}, std::nullopt},
      {"the display itself", {"Meta-0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(planMirroring(layout, c.connectors, "Meta-0"), c.expected);
  }

  // A monitor without a mode of the display's size: Fill Screen is not available at all.
  auto noFit = layout;
  noFit.monitors[1].modes.resize(1);
  EXPECT_EQ(planMirroring(noFit, {"DP-1", "HDMI-1"}, "Meta-0"), std::nullopt);
  // Equally near rates: the preferred mode.
  auto tie = layout;
  tie.monitors[1].modes[2].rate = 50;
  EXPECT_EQ(planMirroring(tie, {"HDMI-1"}, "Meta-0")->logical.back().monitors.back().second,
            "1280x720@50");
  // Without its display in the layout, nothing.
  auto gone = layout;
  gone.logical.pop_back();
  EXPECT_EQ(planMirroring(gone, {"DP-1"}, "Meta-0"), std::nullopt);
}

TEST(MutterFillScreen, ASavedLayoutComesBackWithoutWhatIsGone) {
  const auto layout = twoMonitorsAndOurs();
  const auto saved = currentMonitorsConfig(layout);
  ASSERT_EQ(saved.logical.size(), 3u);
  EXPECT_EQ(saved.logical[0], (Logical{{0, 0, 2, 0, true}, {{"DP-1", "2560x1600@60"}}}));
  EXPECT_EQ(restorableConfig(saved, layout), saved);

  // The host's display has gone, and DP-1 (the primary) was unplugged: HDMI-1 becomes primary.
  auto later = layout;
  later.monitors.erase(later.monitors.begin());
  later.monitors.pop_back();
  EXPECT_EQ(restorableConfig(saved, later),
            (MutterMonitorsConfig{{Logical{{1280, 0, 1, 0, true}, {{"HDMI-1", "1920x1080@60"}}}}}));
  // A mode no longer offered is not asked for.
  auto changed = later;
  changed.monitors[0].modes.erase(changed.monitors[0].modes.begin());
  EXPECT_EQ(restorableConfig(saved, changed), std::nullopt);
}

} // namespace
} // namespace tamberlyn
