// What a user feels when moving the pointer from the device: from the device sending a pointer
// move over loopback TLS to the host's real injector, to an X client seeing the motion on a
// private Xvfb. Beside it, in the same run, XTestFakeMotionEvent called directly: the floor.
// Each reports the median and the 90th percentile of its iterations; the ratio of the two 90th
// percentiles closes the output.
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/ratio_report.h"
#include "host/core/memory_policy.h"
#include "host/input/x11_input_injection.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

std::string screenSize() {
  return std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
}

// An X client with a window over the whole screen that waits for the pointer to arrive.
class MotionWatcher {
public:
  explicit MotionWatcher(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_)
      return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, screenWidth,
                                  screenHeight, 0, 0, 0);
    XSelectInput(display_, window_, PointerMotionMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~MotionWatcher() {
    if (display_)
      XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Waits at most 2 s for a motion to (x, y); false when none came.
  bool waitFor(int x, int y) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MotionNotify && event.xmotion.x_root == x && event.xmotion.y_root == y)
          return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
  }

private:
  Display* display_;
  Window window_ = 0;
};

void report(benchmark::State& state, std::vector<double>& seconds) {
  if (seconds.empty())
    return;
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
  state.counters["p90_us"] = seconds[seconds.size() * 9 / 10] * 1e6;
}

// Two places the pointer goes back and forth between, in pixels of the screen.
int pixelOf(double fraction, int size) {
  return static_cast<int>(std::lround(fraction * (size - 1)));
}

void BM_DirectXTestMotion(benchmark::State& state) {
  BenchXvfb server(screenSize());
  MotionWatcher watcher(server.display());
  Display* poster = server.display().empty() ? nullptr : XOpenDisplay(server.display().c_str());
  if (!watcher.ok() || !poster) {
    state.SkipWithError("no X server (Xvfb)");
    return;
  }
  std::vector<double> seconds;
  bool left = false;
  for (auto _ : state) {
    left = !left;
    const int x = left ? 320 : 959;
    const auto started = std::chrono::steady_clock::now();
    XTestFakeMotionEvent(poster, -1, x, 400, CurrentTime);
    XFlush(poster);
    if (!watcher.waitFor(x, 400)) {
      state.SkipWithError("the motion did not arrive");
      break;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    seconds.push_back(took);
    state.SetIterationTime(took);
  }
  report(state, seconds);
  XCloseDisplay(poster);
}
BENCHMARK(BM_DirectXTestMotion)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_DeviceMoveToMotion(benchmark::State& state) {
  BenchXvfb server(screenSize());
  MotionWatcher watcher(server.display());
  if (!watcher.ok()) {
    state.SkipWithError("no X server (Xvfb)");
    return;
  }
  const std::string name = server.display();
  BenchHost host([name](HostController::Setup& setup) {
    setup.services.makeInputInjector = [name] { return makeX11InputInjector(name); };
  });
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  MainLoop loop;
  DeviceClient client(loop, {"127.0.0.1", host.port}, device);
  std::atomic<bool> finished = false;
  std::promise<DeviceClient::InputSender> ready;
  client.onInputReady = [&](const DeviceClient::InputSender& send) { ready.set_value(send); };
  SessionOptions options;
  options.until = [&](const SessionRecord&) { return finished.load(); };
  std::thread session([&] { client.connect(*pairing, 600s, 600s, std::move(options)); });
  auto future = ready.get_future();
  if (future.wait_for(10s) != std::future_status::ready) {
    state.SkipWithError("no session");
    finished = true;
    session.join();
    return;
  }
  const auto send = future.get();
  std::vector<double> seconds;
  bool left = false;
  for (auto _ : state) {
    left = !left;
    const double fraction = left ? 0.25 : 0.75;
    const int x = pixelOf(fraction, screenWidth);
    const int y = pixelOf(0.5, screenHeight);
    const auto started = std::chrono::steady_clock::now();
    loop.post([&send, fraction] { send(InputEvent::PointerMove{fraction, 0.5}); });
    if (!watcher.waitFor(x, y)) {
      state.SkipWithError("the motion did not arrive");
      break;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    seconds.push_back(took);
    state.SetIterationTime(took);
  }
  report(state, seconds);
  finished = true;
  session.join();
}
BENCHMARK(BM_DeviceMoveToMotion)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

// The 90th percentile of `measured` over that of `baseline`.
Ratio p90Ratio(std::string label, std::string measured, std::string baseline, double target) {
  return Ratio{std::move(label),
               [measured, baseline](const Results& results) -> std::optional<double> {
                 const auto p90 = [&](const std::string& name) -> std::optional<double> {
                   const auto found = results.find(name);
                   if (found == results.end())
                     return std::nullopt;
                   const auto counter = found->second.counters.find("p90_us");
                   if (counter == found->second.counters.end() || counter->second <= 0)
                     return std::nullopt;
                   return counter->second;
                 };
                 const auto m = p90(measured);
                 const auto b = p90(baseline);
                 if (!m || !b)
                   return std::nullopt;
                 return *m / *b;
               },
               target, false};
}

} // namespace

int main(int argc, char** argv) {
  // The host in this process starts as the host program does.
  startWithHostMemory();
  return runWithRatios(argc, argv,
                       {p90Ratio("device pointer move -> X motion / XTest motion alone, p90",
                                 "BM_DeviceMoveToMotion/iterations:400/manual_time",
                                 "BM_DirectXTestMotion/iterations:400/manual_time", 4.0)});
}
