// What a meeting-detector poll costs at the limits of its walk: one poll over a tree of 16
// windows, 600 elements and a box of 80 buttons, without a call so that all of it is read, beside
// a bare breadth-first walk that makes the same reads through the same interface. Once on the
// in-memory tree, once on a GTK window's tree through AT-SPI (a private Xvfb and session bus),
// where the poll must also stay within its 0.35 s per-app budget.
#include "bench/support/bench_xvfb.h"
#include "bench/support/ratio_report.h"
#include "host/meeting/meeting_detector.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/sim/fake_accessibility.h"
#include "platform/sim/sim_meeting_sources.h"
#include "tests/host/meeting/support/meeting_tree.h"
#include "tests/platform/support/piped_child.h"

#include <benchmark/benchmark.h>
#include <deque>

using namespace tamberlyn;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t fakePid = 4242;
constexpr const char* appName = "meetwave";

// The reads a walk cannot do without: each element's role, a button's state and labels, and a
// container's children, up to as many elements as the detector takes.
std::size_t bareWalk(Accessibility& ax, std::int64_t pid) {
  const auto application = ax.applicationOf(pid);
  if (!application.value)
    return 0;
  ax.setTimeout(*application.value, MeetingScanLimits::messagingTimeout);
  auto windows = ax.windowsUpTo(*application.value, MeetingScanLimits::windows);
  std::deque<AccessibilityElement> queue(windows.value->begin(), windows.value->end());
  std::size_t queued = queue.size();
  std::size_t visited = 0;
  while (!queue.empty()) {
    const auto element = std::move(queue.front());
    queue.pop_front();
    ++visited;
    ax.setTimeout(element, MeetingScanLimits::messagingTimeout);
    const auto role = ax.role(element);
    if (role.value == AccessibilityRole::button) {
      benchmark::DoNotOptimize(ax.enabled(element));
      benchmark::DoNotOptimize(ax.name(element));
      benchmark::DoNotOptimize(ax.description(element));
      continue;
    }
    const auto room =
        std::min(MeetingScanLimits::childrenPerElement,
                 MeetingScanLimits::entries - std::min(queued, MeetingScanLimits::entries));
    if (room == 0)
      continue;
    auto children = ax.childrenUpTo(element, room);
    for (auto& child : children.value.value_or(std::vector<AccessibilityElement>{})) {
      queue.push_back(std::move(child));
      ++queued;
    }
  }
  return visited;
}

std::shared_ptr<AccessibilityMeetingDetector>
makeDetector(std::shared_ptr<Executor> queue, std::shared_ptr<Accessibility> ax, std::int64_t pid) {
  AccessibilityMeetingDetector::Setup setup;
  setup.queue = std::move(queue);
  setup.accessibility = std::move(ax);
  auto apps = std::make_shared<SimRunningApps>();
  apps->apps = {{pid, appName}};
  setup.runningApps = apps;
  setup.configuration.apps = {{appName, MeetingAppKind::conferenceApp}};
  return AccessibilityMeetingDetector::create(std::move(setup));
}

// The in-memory tree at the limits, as the GTK window below is built.
struct FakeTree {
  FakeTree() {
    test::MeetingTree tree(*ax);
    const auto app = tree.app(fakePid);
    std::vector<int> buttons(16, 0);
    buttons[0] = 80;
    for (int i = 0; i < 600 - 2 * 16 - 80; ++i)
      ++buttons[static_cast<std::size_t>(1 + i % 15)];
    for (const int count : buttons) {
      const auto box = tree.group(tree.window(app));
      for (int i = 0; i < count; ++i)
        tree.button(box, "Option " + std::to_string(i));
    }
  }
  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  SimScheduler sim;
};

void BM_FakePoll(benchmark::State& state) {
  FakeTree tree;
  // Virtual time stands still, so the whole tree is read every time.
  const auto detector = makeDetector(tree.sim.makeQueue("meetings"), tree.ax, fakePid);
  for (auto _ : state)
    benchmark::DoNotOptimize(detector->observe());
}
BENCHMARK(BM_FakePoll);

void BM_FakeBareWalk(benchmark::State& state) {
  FakeTree tree;
  std::size_t visited = 0;
  for (auto _ : state)
    visited = bareWalk(*tree.ax, fakePid);
  state.counters["elements"] = static_cast<double>(visited);
}
BENCHMARK(BM_FakeBareWalk);

// The GTK window's desktop: Xvfb, a session bus with the accessibility bus and the window, made
// once for both AT-SPI benchmarks.
struct Desktop {
  Desktop() {
    if (!xvfb.running()) {
      error = "Xvfb did not start";
      return;
    }
    bus = test::startAccessibilityBus(error);
    if (!bus)
      return;
    window = test::PipedChild::start(
        {"/usr/bin/python3",
         std::string(TAMBERLYN_SOURCE_DIR) + "/tests/host/meeting/support/call_window.py",
         "limits"});
    const auto ready = window ? window->readLine(20s) : std::nullopt;
    if (!ready || *ready != "ready") {
      error = "the GTK window did not start";
      return;
    }
    ax = AtspiAccessibility::create();
    if (!ax)
      error = "libatspi did not start";
  }
  bench::BenchXvfb xvfb{"1280x800x24"};
  std::unique_ptr<test::PipedChild> bus;
  std::unique_ptr<test::PipedChild> window;
  std::shared_ptr<Accessibility> ax;
  std::string error;
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// The window's tree reaches the bus a little after it is shown: wait until all of it is there.
bool treeComplete(Desktop& d) {
  return test::eventually([&] { return bareWalk(*d.ax, d.window->pid()) == 600; }, 20s);
}

void BM_AtspiPoll_time(benchmark::State& state) {
  auto& d = desktop();
  if (!d.error.empty() || !treeComplete(d)) {
    state.SkipWithError(d.error.empty() ? "the window's tree is incomplete" : d.error.c_str());
    return;
  }
  // The detector's own queue supplies the clock of its budget; the poll runs here, the only
  // thread using the tree.
  ThreadExecutor queue{std::string(AccessibilityMeetingDetector::queueLabel)};
  const auto detector =
      makeDetector(std::shared_ptr<Executor>(&queue, [](Executor*) {}), d.ax, d.window->pid());
  for (auto _ : state)
    benchmark::DoNotOptimize(detector->observe());
}
BENCHMARK(BM_AtspiPoll_time)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AtspiBareWalk_time(benchmark::State& state) {
  auto& d = desktop();
  if (!d.error.empty() || !treeComplete(d)) {
    state.SkipWithError(d.error.empty() ? "the window's tree is incomplete" : d.error.c_str());
    return;
  }
  std::size_t visited = 0;
  for (auto _ : state)
    visited = bareWalk(*d.ax, d.window->pid());
  state.counters["elements"] = static_cast<double>(visited);
}
BENCHMARK(BM_AtspiBareWalk_time)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  using bench::Ratio;
  using bench::timeRatio;
  const Ratio budget{"AT-SPI poll / the 0.35 s per-app budget",
                     [](const bench::Results& results) -> std::optional<double> {
                       const auto poll = results.find("BM_AtspiPoll_time/real_time");
                       if (poll == results.end())
                         return std::nullopt;
                       return poll->second.secondsPerIteration / 0.35;
                     },
                     1.0, false};
  return bench::runWithRatios(
      argc, argv,
      {timeRatio("detector poll / bare walk, in-memory tree at the limits", "BM_FakePoll",
                 "BM_FakeBareWalk", 1.2),
       timeRatio("detector poll / bare walk, GTK window through AT-SPI",
                 "BM_AtspiPoll_time/real_time", "BM_AtspiBareWalk_time/real_time", 1.2),
       budget});
}
