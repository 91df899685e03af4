// The text-input monitor on virtual time over an accessibility tree held in memory.
#include "host/input/accessibility_text_input_monitor.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/fake_accessibility.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Read = AccessibilityRead<bool>;

// Drives the monitor over an in-memory accessibility tree and a simulated scheduler, so a poll
// happens only when a test moves time on. A test arranges nodes and focus, calls start, and reads
// what the callback appended to seen, where an empty optional means that no text field has the
// focus. The monitor, the tree and the list live as long as the fixture, so tests that loop over
// cases clear the list and stop the monitor between them.
class TextMonitorTest : public ::testing::Test {
protected:
  TextMonitorTest() {
    ax = std::make_shared<FakeAccessibility>();
    AccessibilityTextInputMonitor::Setup setup;
    setup.queue = sim.makeQueue("text-focus");
    setup.accessibility = ax;
    // Display 1 spans x from 0 to 1000 and display 2 from 1000 to 1500. Other IDs have no bounds,
    // which the case with display 7 relies on.
    setup.displayBounds = [](DisplayID id) -> std::optional<ScreenRect> {
      if (id == 1)
        return ScreenRect{0, 0, 1000, 800};
      if (id == 2)
        return ScreenRect{1000, 0, 500, 400};
      return std::nullopt;
    };
    // Numbered from id-1, so a test can tell a kept identifier from a newly made one.
    setup.makeIdentifier = [this] { return "id-" + std::to_string(++identifiers); };
    monitor = AccessibilityTextInputMonitor::create(std::move(setup));
  }

  // Returns only once the queue is idle, so the first report is in seen without a tick.
  void start(DisplayID display = 1) {
    monitor->start(display, [this](const std::optional<TextInputFocus>& f) { seen.push_back(f); });
    sim.runUntilIdle();
  }
  void tick() { sim.advance(AccessibilityTextInputMonitor::pollInterval); }

  // Declared before the monitor and so destroyed after it, since the monitor's queue comes from
  // this scheduler.
  SimScheduler sim;
  std::shared_ptr<FakeAccessibility> ax;
  std::shared_ptr<AccessibilityTextInputMonitor> monitor;
  std::vector<std::optional<TextInputFocus>> seen;
  int identifiers = 0;
};

TEST_F(TextMonitorTest, FieldCentreIsNormalisedToTheDisplay) {
  ax->textField("field", 100, 700, 200, 40);
  ax->focus("field");
  start();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0]);
  // The centre is 100 + 200 / 2 = 200 across and 700 + 40 / 2 = 720 down. Divided by 1000 and 800
  // that gives 0.2 and 0.9.
  EXPECT_DOUBLE_EQ(seen[0]->x, 0.2);
  EXPECT_DOUBLE_EQ(seen[0]->y, 0.9);
  EXPECT_DOUBLE_EQ(*seen[0]->width, 0.2);
  EXPECT_DOUBLE_EQ(*seen[0]->height, 0.05);
  EXPECT_EQ(ax->timeouts["field"], 100ms);
  EXPECT_EQ(ax->timeouts["app"], 100ms);
}

TEST_F(TextMonitorTest, FieldsThatDoNotQualifyPublishNone) {
  using Node = FakeAccessibility::Node;
  struct Case {
    const char* name;
    std::function<void(Node&)> arrange;
    DisplayID display;
  };
  // The arranged field would qualify on display 1, and a case changes one condition. On display 2
  // its centre at x 200 lies left of the display's edge at 1000.
  const Case cases[] = {
      {"on another display", [](Node&) {}, 2},
      {"disabled", [](Node& n) { n.enabled = Read::of(false); }, 1},
      {"not editable", [](Node& n) { n.editable = Read::of(false); }, 1},
      {"a button", [](Node& n) { n.role = AccessibilityRead<std::string>::of("AXButton"); }, 1},
      {"a combo box whose value is fixed",
       [](Node& n) {
         n.role = AccessibilityRead<std::string>::of("AXComboBox");
         n.valueSettable = Read::of(false);
       },
       1},
      {"a combo box that cannot tell",
       [](Node& n) {
         n.role = AccessibilityRead<std::string>::of("AXComboBox");
         // A failed read of settability counts as not settable, whereas a failed read of the
         // enabled state still lets a field qualify.
         n.valueSettable = Read::failed();
       },
       1},
      {"an unknown display", [](Node&) {}, 7},
      {"a frame of no number",
       [](Node& n) {
         // Comparisons with NaN are false, so a check that only rejects values outside a range
         // would let this frame through.
         n.position =
             AccessibilityRead<ScreenPoint>::of({std::numeric_limits<double>::quiet_NaN(), 10});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    c.arrange(ax->textField("field", 100, 700, 200, 40));
    ax->focus("field");
    start(c.display);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]);
    // Stopping makes the monitor forget this case's report, so the next start has to report again.
    monitor->stop();
    sim.runUntilIdle();
  }
}

TEST_F(TextMonitorTest, FieldsThatQualify) {
  using Node = FakeAccessibility::Node;
  struct Case {
    const char* name;
    std::function<void(Node&)> arrange;
    double x;
  };
  const Case cases[] = {
      {"a text area without an editable state",
       [](Node& n) {
         n.role = AccessibilityRead<std::string>::of("AXTextArea");
         // An absent editable state differs from a false one: a text area passes without it, but a
         // field that answers false does not.
         n.editable = Read::absent();
       },
       0.2},
      {"an enabled state that is unreadable", [](Node& n) { n.enabled = Read::failed(); }, 0.2},
      {"a settable combo box",
       [](Node& n) {
         n.role = AccessibilityRead<std::string>::of("AXComboBox");
         n.valueSettable = Read::of(true);
       },
       0.2},
      {"partly left of the display",
       [](Node& n) {
         // The centre is -150 + 200 / 2 = -50, off the display, but the right edge at 50 is still
         // on it. The field counts and its x is clamped to 0.
         n.position = AccessibilityRead<ScreenPoint>::of({-150, 700});
       },
       0},
      {"wider than the display",
       [](Node& n) {
         // The centre is 100 + 5000 / 2 = 2600, which would normalise to 2.6 and is clamped to 1.
         n.size = AccessibilityRead<ElementSize>::of({5000, 40});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    c.arrange(ax->textField("field", 100, 700, 200, 40));
    ax->focus("field");
    start();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0]);
    EXPECT_DOUBLE_EQ(seen[0]->x, c.x);
    monitor->stop();
    sim.runUntilIdle();
  }
}

TEST_F(TextMonitorTest, IdentifierStaysWithTheFieldAndChangesOnlyAreReported) {
  ax->textField("one", 100, 100, 100, 20);
  ax->textField("two", 100, 300, 100, 20);
  ax->focus("one");
  start();
  tick();
  tick();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->identifier, "id-1");
  // The field moves: same identifier, a new place.
  ax->nodes["one"].position = AccessibilityRead<ScreenPoint>::of({200, 100});
  tick();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]->identifier, "id-1");
  ax->focus("two");
  tick();
  ax->focus("one");
  tick();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2]->identifier, "id-2");
  // Coming back to the first field does not bring back id-1: an identifier lasts for one unbroken
  // stay of the focus.
  EXPECT_EQ(seen[3]->identifier, "id-3");
}

TEST_F(TextMonitorTest, BusyOrFramelessReadsLeaveTheLastFocusStanding) {
  ax->textField("field", 100, 700, 200, 40);
  ax->focus("field");
  start();
  ASSERT_EQ(seen.size(), 1u);
  using Node = FakeAccessibility::Node;
  // One read at a time gives no usable answer. A missing or failed frame is treated like a busy
  // one here: the poll is inconclusive, not a loss of focus.
  const std::function<void(Node&)> stalls[] = {
      [](Node& n) { n.role = AccessibilityRead<std::string>::busy(); },
      [](Node& n) { n.enabled = Read::busy(); },
      [](Node& n) { n.editable = Read::busy(); },
      [](Node& n) { n.position = AccessibilityRead<ScreenPoint>::busy(); },
      [](Node& n) { n.size = AccessibilityRead<ElementSize>::absent(); },
      [](Node& n) { n.position = AccessibilityRead<ScreenPoint>::failed(); },
  };
  for (const auto& stall : stalls) {
    ax->textField("field", 100, 700, 200, 40);
    stall(ax->nodes["field"]);
    tick();
  }
  ax->nodes["app"].focused = AccessibilityRead<std::string>::busy();
  tick();
  ax->frontmost.reset();
  tick();
  // Eight polls have passed, six with a spoiled field, one with a busy focus read and one without
  // a frontmost application, and none of them reported.
  EXPECT_EQ(seen.size(), 1u);
  // A failed focus read, though, is no field.
  ax->focus("field");
  ax->nodes["app"].focused = AccessibilityRead<std::string>::failed();
  tick();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1]);
}

TEST_F(TextMonitorTest, UntrustedReportsNoneOnce) {
  // The field itself would qualify, so the none comes from the missing trust alone.
  ax->trusted = false;
  ax->textField("field", 100, 700, 200, 40);
  ax->focus("field");
  start();
  tick();
  tick();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]);
}

TEST_F(TextMonitorTest, StopForgetsSoAStartReportsAgain) {
  ax->textField("field", 100, 700, 200, 40);
  ax->focus("field");
  start();
  monitor->stop();
  sim.runUntilIdle();
  tick();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(sim.pendingCount(), 0u); // no timer left behind
  start();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]->x, seen[0]->x);
  // Stopping drops the identifier too, so the same field at the same place gets a new one.
  EXPECT_NE(seen[1]->identifier, seen[0]->identifier);
  // A start while running only replaces the display and the callback.
  std::vector<std::optional<TextInputFocus>> other;
  monitor->start(2, [&](const std::optional<TextInputFocus>& f) { other.push_back(f); });
  sim.runUntilIdle();
  tick();
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0]);
  // One pending timer shows that the second start did not set a second chain of polls going.
  EXPECT_EQ(sim.pendingCount(), 1u);
}

} // namespace
} // namespace tamberlyn
