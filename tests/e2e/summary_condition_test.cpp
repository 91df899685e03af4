// The device simulator's `--until` conditions over the summary it prints.
#include "tools/tamberlyn-device/summary_condition.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

constexpr std::string_view summary =
    "video: 12 packets, 2 keyframes, 900 bytes\n"
    "input events sent: 6\n"
    "clipboard items: 1, pointer shapes: 0, pointer positions: 30\n"
    "meeting on the computer: no, yes\n"
    "camera packets: 5, keyframes: 1, keyframe requests: 0\n"
    "decoded frames: 4 (0 packets not decoded), last 640x360\n";

TEST(SummaryCondition, HoldsOnceTheSummaryShowsTheFact) {
  struct Case {
    std::string_view condition;
    bool held;
  };
  const Case cases[] = {
      {"clipboard items: 1", true},
      {"clipboard items: 2", false},
      {"pointer positions: 30", true},
      {"pointer positions: 31", false},
      {"decoded frames: 4", true},
      {"decoded frames: 5", false},
      {"input events sent: 6", true},
      // A number holds once the shown one is at least as large, not only equal: below it too,
      // even where the wanted digits appear nowhere on the line; the first number after the
      // label is the one compared, not a larger one later on the line.
      {"decoded frames: 2", true},
      {"input events sent: 0", true},
      {"pointer positions: 29", true},
      {"video: 11", true},
      {"video: 13", false},
      {"decoded frames: 360", false},
      {"camera packets: 5", true},
      {"meeting on the computer: yes", true},
      {"keyframes: 1", true},
      {"keyframes: 2", false},
      {"items: 1", false},
      {"sound packets: 1", false},
      {"meeting on the computer: maybe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    const auto condition = SummaryCondition::parse(c.condition);
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->heldBy(summary), c.held);
  }
}

TEST(SummaryCondition, RefusesTextThatIsNoCondition) {
  for (const auto* text : {"", "decoded frames", "decoded frames:", ": 5", "decoded frames 5"})
    EXPECT_FALSE(SummaryCondition::parse(text)) << text;
}

} // namespace
} // namespace tamberlyn
