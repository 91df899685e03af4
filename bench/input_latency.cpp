// What a user feels when moving the pointer from the device: from the device sending a pointer
// move over loopback TLS to the host's real injector, to an X client seeing the motion on a
// private Xvfb. Beside it, in the same run, XTestFakeMotionEvent called directly: the floor.
// Each reports the median and the 90th percentile of its iterations.
#include "bench/support/bench_host.h"
#include "host/input/x11_input_injection.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

// A private Xvfb, stopped by its process id.
class PrivateXServer {
public:
  PrivateXServer() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string size =
        std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
    std::vector<std::string> argv = {
        "/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", size, "-nolisten", "tcp"};
    std::vector<char*> pointers;
    for (auto& a : argv)
      pointers.push_back(a.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string number;
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      pollfd descriptor{ends[0], POLLIN, 0};
      if (::poll(&descriptor, 1, 15000) <= 0)
        break;
      char buffer[16];
      const auto got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0)
        break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (number.find('\n') != std::string::npos)
      name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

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
  PrivateXServer server;
  MotionWatcher watcher(server.name());
  Display* poster = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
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
  PrivateXServer server;
  MotionWatcher watcher(server.name());
  if (!watcher.ok()) {
    state.SkipWithError("no X server (Xvfb)");
    return;
  }
  const std::string name = server.name();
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

} // namespace
