// The device simulator's input scripts: what each command sends, and the mistakes it refuses.
#include "tools/tamberlyn-device/input_script.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

// Checks parseInputScript, which returns either the complete list of events or a string describing
// the mistake.
TEST(InputScript, CommandsBecomeEventsInOrder) {
  const auto parsed =
      parseInputScript("move 0.25 0.75; click right 2;scroll 0 -40; key 8 command shift;"
                       " type h\xc3\xa9llo world ; down 56; up 56; release;;");
  ASSERT_TRUE(std::holds_alternative<std::vector<InputEvent>>(parsed))
      << std::get<std::string>(parsed);
  const auto& events = std::get<std::vector<InputEvent>>(parsed);
  const KeyModifiers both{KeyModifiers::command, KeyModifiers::shift};
  // A command may give several events: `click right 2` becomes a press and a release, both with
  // count 2 and at 0.25, 0.75, where the earlier move left the pointer. Text loses its outer
  // spaces but keeps the inner one, and empty commands between semicolons add nothing.
  const std::vector<InputEvent> want = {
      InputEvent::PointerMove{0.25, 0.75},
      InputEvent::PointerButton{MouseButton::right, true, 0.25, 0.75, 2},
      InputEvent::PointerButton{MouseButton::right, false, 0.25, 0.75, 2},
      InputEvent::Scroll{0, -40},
      InputEvent::Key{8, true, both},
      InputEvent::Key{8, false, both},
      InputEvent::Text{"h\xc3\xa9llo world"},
      InputEvent::Key{56, true, {}},
      InputEvent::Key{56, false, {}},
      InputEvent::ReleaseAll{},
  };
  EXPECT_EQ(events, want);
}

TEST(InputScript, MistakesAreNamed) {
  for (const char* script : {"move 0.5", "move 1.5 0", "click left 4", "key", "key 70000",
                             "key 8 hyper", "jump", "scroll a b", "move 0.5 0.5 0.5"}) {
    const auto parsed = parseInputScript(script);
    // Must stop the test on failure, since std::get below throws if the variant holds events.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << script;
    EXPECT_NE(std::get<std::string>(parsed).find("cannot read"), std::string::npos);
  }
}

} // namespace
} // namespace tamberlyn
