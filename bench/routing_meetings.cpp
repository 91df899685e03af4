// What a user waits for when a device lends its microphone, and what meeting detection costs.
//
// Routing: from the session's microphone turning on to the virtual microphone read back as the
// default source, through the routing's whole pass (default read, device looked up, previous input
// stored, switch, read-back), beside a bare switch of the default source and its read-back on the
// same private PulseAudio server. Each iteration does both, in turns, and times its own: a shared
// machine's load then weighs on both alike.
//
// Meetings: one detector poll over a tree at the limits of its walk (16 windows, 600 elements, a
// box of 80 buttons, no call, so that all of it is read), beside a bare breadth-first walk that
// makes the same reads through the same interface. Once on the in-memory tree, once on a GTK
// window's tree through AT-SPI (a private Xvfb and session bus), where the poll must also stay
// within its 0.35 s per-app budget.
#include "bench/support/bench_pulse.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/ratio_report.h"
#include "bench/support/waiting.h"
#include "host/audio/mac_microphone.h"
#include "host/meeting/meeting_detector.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "platform/sim/fake_accessibility.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/sim_meeting_sources.h"
#include "tests/host/meeting/support/meeting_tree.h"
#include "tests/platform/support/accessibility_bus.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <deque>

using namespace tamberlyn;
using namespace std::chrono_literals;

namespace {

bench::BenchPulse* pulse = nullptr;
const std::string remote(PulseVirtualMicrophone::microphoneUID);
using Seconds = std::chrono::duration<double>;

// The routing on virtual time, so its quarter-second confirmation of the way back runs at once and
// only the sound server's answers take real time; and a bare client beside it.
class Rig {
public:
  explicit Rig(std::shared_ptr<SettingsStore> settings)
      : microphone_(AudioMacMicrophone::create(
            main_,
            std::make_shared<PulseAudioDevices>(
                pulse->options(),
                std::vector<std::string>{std::string(PulseVirtualMicrophone::feedSinkName)}),
            std::move(settings), remote)),
        bare_(PulseAudioClient::connect(pulse->options())) {}

  // The session's microphone on until the switch is read back; the way back is not timed.
  std::optional<Seconds> routed() {
    const auto start = std::chrono::steady_clock::now();
    route(true);
    const Seconds took = std::chrono::steady_clock::now() - start;
    const bool confirmed = microphone_->selected();
    route(false);
    sim_.advance(AudioMacMicrophone::retryDelay);
    if (!confirmed || microphone_->previousUID())
      return std::nullopt;
    return took;
  }
  // The source set (waiting for the server's answer) and read back.
  std::optional<Seconds> bare() {
    const auto start = std::chrono::steady_clock::now();
    bare_->setDefaultSource(remote);
    const bool switched = bare_->serverInfo().defaultSourceName == remote;
    const Seconds took = std::chrono::steady_clock::now() - start;
    bare_->setDefaultSource(bench::BenchPulse::sourceName);
    if (!switched)
      return std::nullopt;
    return took;
  }

private:
  void route(bool on) {
    main_->post([this, on] { microphone_->setWantsRemote(on); });
    sim_.runUntilIdle();
  }

  SimScheduler sim_;
  std::shared_ptr<Executor> main_ = sim_.makeQueue("main");
  std::shared_ptr<AudioMacMicrophone> microphone_;
  std::shared_ptr<PulseAudioClient> bare_;
};

void measure(benchmark::State& state, Rig& rig, bool timeRouting) {
  for (auto _ : state) {
    const auto routed = rig.routed();
    const auto bare = rig.bare();
    if (!routed || !bare) {
      state.SkipWithError("the virtual microphone was not the default source and back");
      break;
    }
    state.SetIterationTime((timeRouting ? *routed : *bare).count());
  }
}

bool haveServer(benchmark::State& state) {
  if (pulse && pulse->running())
    return true;
  state.SkipWithError("no private PulseAudio server");
  return false;
}

// The routing's own work over the sound server, with the settings in memory.
void BM_SessionMicrophoneOnConfirmed(benchmark::State& state) {
  if (!haveServer(state))
    return;
  Rig rig(std::make_shared<MemorySettingsStore>());
  measure(state, rig, true);
}
BENCHMARK(BM_SessionMicrophoneOnConfirmed)->UseManualTime()->MinTime(2.0);

void BM_BareSetAndReadBack(benchmark::State& state) {
  if (!haveServer(state))
    return;
  Rig rig(std::make_shared<MemorySettingsStore>());
  measure(state, rig, false);
}
BENCHMARK(BM_BareSetAndReadBack)->UseManualTime()->MinTime(2.0);

// The routing with the settings file the host keeps: the previous input is written to disk, and
// flushed, before the switch, so that a crash is repaired at the next launch; what that flush
// takes is the disk's.
void BM_SessionMicrophoneOnConfirmedSettingsFile(benchmark::State& state) {
  if (!haveServer(state))
    return;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tamberlyn-bench-settings-" + std::to_string(::getpid()));
  {
    Rig rig(std::make_shared<JsonFileSettingsStore>(folder, hostSettingsDomain));
    measure(state, rig, true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_SessionMicrophoneOnConfirmedSettingsFile)->UseManualTime();

// --- Meeting detection ---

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

// The ratio of the two, taken in turns within one benchmark so that load from elsewhere falls on
// both sides alike (one after the other, a burst of it can land on either alone).
void BM_FakePollBesideBareWalk(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  FakeTree tree;
  const auto detector = makeDetector(tree.sim.makeQueue("meetings"), tree.ax, fakePid);
  Clock::duration polls{};
  Clock::duration walks{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(detector->observe());
    const auto polled = Clock::now();
    benchmark::DoNotOptimize(bareWalk(*tree.ax, fakePid));
    walks += Clock::now() - polled;
    polls += polled - start;
  }
  state.counters["poll_over_walk"] =
      walks.count() > 0 ? static_cast<double>(polls.count()) / static_cast<double>(walks.count())
                        : 0.0;
}
BENCHMARK(BM_FakePollBesideBareWalk);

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
    window = tamberlyn::testing::PipedChild::start(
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
  std::unique_ptr<tamberlyn::testing::PipedChild> bus;
  std::unique_ptr<tamberlyn::testing::PipedChild> window;
  std::shared_ptr<Accessibility> ax;
  std::string error;
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// The window's tree reaches the bus a little after it is shown: wait until all of it is there.
bool treeComplete(Desktop& d) {
  return bench::eventually([&] { return bareWalk(*d.ax, d.window->pid()) == 600; }, 20s);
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
  bench::BenchPulse server;
  std::shared_ptr<PulseAudioClient> client;
  std::optional<PulseVirtualMicrophone::Modules> modules;
  if (server.running()) {
    client = PulseAudioClient::connect(server.options());
    modules = PulseVirtualMicrophone::install(*client);
    pulse = &server;
  }
  const bench::Ratio budget{"AT-SPI poll / the 0.35 s per-app budget",
                            [](const bench::Results& results) -> std::optional<double> {
                              const auto poll = results.find("BM_AtspiPoll_time/real_time");
                              if (poll == results.end())
                                return std::nullopt;
                              return poll->second.secondsPerIteration / 0.35;
                            },
                            1.0, false};
  const int status = bench::runWithRatios(
      argc, argv,
      {bench::timeRatio("session microphone on, default source confirmed",
                        "BM_SessionMicrophoneOnConfirmed/min_time:2.000/manual_time",
                        "BM_BareSetAndReadBack/min_time:2.000/manual_time", 1.5),
       bench::counterLimit("detector poll / bare walk, in-memory tree at the limits",
                           "BM_FakePollBesideBareWalk", "poll_over_walk", 1.2),
       bench::timeRatio("detector poll / bare walk, GTK window through AT-SPI",
                        "BM_AtspiPoll_time/real_time", "BM_AtspiBareWalk_time/real_time", 1.2),
       budget});
  if (client && modules)
    PulseVirtualMicrophone::remove(*client, *modules);
  return status;
}
