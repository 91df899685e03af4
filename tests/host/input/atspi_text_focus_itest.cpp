// The text-input monitor over the real accessibility bus: a private session bus (which starts
// the accessibility bus launcher), a GTK window with a button and an entry on a private Xvfb.
// Focusing the entry publishes its normalised centre; focusing the button, none. Under CI=true a
// missing piece fails the test.
#include "host/input/accessibility_text_input_monitor.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/atspi_accessibility.h"
#include "tests/platform/support/accessibility_bus.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/piped_child.h"

#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using test::eventually;

using testing::PipedChild;

// Compares what the monitor publishes with what a live GTK window says about itself. The test
// writes commands to the window's process, reads back the entry's frame, and waits for the
// monitor, which works on its own executor thread, to report the matching focus. The bus has to be
// up before the window and the accessibility client start, and the teardown goes through the
// executor so that nothing is freed under running work.
class AtspiTextFocusTest : public test::XvfbTest<AtspiTextFocusTest> {};

TEST_F(AtspiTextFocusTest, FocusingTheEntryPublishesItsCentreAndLeavingItNone) {
  if (serverMissing())
    return;
  // FAIL and GTEST_SKIP return only from this lambda, so callers write "return skipOrFail(...)" to
  // leave the test as well.
  const auto skipOrFail = [](const std::string& problem) {
    if (test::runningInCI())
      FAIL() << problem;
    GTEST_SKIP() << problem;
  };
  std::string problem;
  const auto bus = test::startAccessibilityBus(problem);
  if (!bus)
    return skipOrFail(problem);

  const char* source = std::getenv("TAMBERLYN_SOURCE_DIR");
  // Has to come before the string is built, because constructing one from a null pointer is
  // undefined.
  ASSERT_TRUE(source) << "run under ctest, which names the source folder";
  const std::string script = std::string(source) + "/tests/host/input/support/text_window.py";
  // Debian's own interpreter, which python3-gi belongs to.
  auto window = PipedChild::start({"/usr/bin/python3", script});
  ASSERT_TRUE(window);
  const auto ready = window->readLine(20s);
  if (!ready || *ready != "ready")
    return skipOrFail("the GTK test window did not start (python3-gi, gir1.2-gtk-3.0)");

  auto accessibility = AtspiAccessibility::create();
  ASSERT_TRUE(accessibility) << "libatspi did not start on the private bus";
  ThreadExecutor queue("text-focus");
  std::mutex mutex;
  std::vector<std::optional<TextInputFocus>> seen;
  // The queue is a local of this test, so the shared pointer gets a deleter that does nothing. The
  // monitor's work must therefore be over before the test returns.
  auto monitor =
      AccessibilityTextInputMonitor::create({std::shared_ptr<Executor>(&queue, [](Executor*) {}),
                                             accessibility,
                                             [](DisplayID) {
                                               return std::optional(ScreenRect{0, 0, 1280, 800});
                                             },
                                             {}});
  monitor->start(0, [&](const std::optional<TextInputFocus>& focus) {
    // The callback runs on the executor's thread while the test thread reads the list.
    std::lock_guard lock(mutex);
    seen.push_back(focus);
  });
  // The two optionals mean different things: an empty outer one says nothing was reported yet, an
  // empty inner one says the monitor reported none.
  const auto last = [&]() -> std::optional<std::optional<TextInputFocus>> {
    std::lock_guard lock(mutex);
    if (seen.empty())
      return std::nullopt;
    return seen.back();
  };

  window->write("entry\n");
  const auto frame = window->readLine(10s);
  ASSERT_TRUE(frame);
  std::istringstream words(*frame);
  std::string label;
  double x = 0, y = 0, w = 0, h = 0;
  words >> label >> x >> y >> w >> h;
  ASSERT_EQ(label, "entry");
  const bool published = eventually(
      [&] {
        const auto focus = last();
        return focus && *focus;
      },
      10s);
  ASSERT_TRUE(published) << "no focus reached the monitor";
  const auto focus = **last();
  // An entry at x 100 and 200 wide, for instance, has its centre at 200, and 200 / 1280 is
  // 0.15625.
  EXPECT_DOUBLE_EQ(focus.x, (x + w / 2) / 1280);
  EXPECT_DOUBLE_EQ(focus.y, (y + h / 2) / 800);
  EXPECT_DOUBLE_EQ(*focus.width, w / 1280);
  EXPECT_DOUBLE_EQ(*focus.height, h / 800);

  window->write("button\n");
  ASSERT_TRUE(window->readLine(10s));
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = last();
        // Needs a report that holds none; having no report at all does not satisfy it.
        return now && !*now;
      },
      10s));
  monitor->stop();
  // The monitor's last work runs before the objects it uses go.
  std::promise<void> drained;
  // Posted after stop, so once it has run, the work queued before it has run too.
  queue.post([&] { drained.set_value(); });
  drained.get_future().wait();
  monitor.reset();
  std::promise<void> released;
  // Dropped on the executor's thread, where the monitor used it, after the monitor has let go of
  // its own reference. Waiting keeps the captured locals alive until the task is done.
  queue.post([&] {
    accessibility.reset();
    released.set_value();
  });
  released.get_future().wait();
}

} // namespace
} // namespace tamberlyn
