// The memory a user's computer lends to screen sessions and gets back: resident memory of the real
// host controller, its screen streamer capturing a private 1920 × 1080 Xvfb, idle (paired, no
// session), during a session (the device has its first picture and the stream runs for 2 s),
// after that session has ended, and after 16 sessions in a row. Each is printed beside the idle
// figure of the same run, which is its baseline.
//
// tamberlyn-device's client plays the device in this same process (on its own thread), so the
// figures during a session include its decoder; after a session it has gone, and what stays is
// what the host kept.
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/x11_streaming.h"
#include "bench/support/ratio_report.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/x11_screen_capture.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

constexpr double megabyte = 1024.0 * 1024.0;
constexpr int sessionsInARow = 16;

BenchXvfb& server() {
  static BenchXvfb instance("1920x1080x24");
  return instance;
}

// This process's resident memory in MB (from /proc/self/statm), or 0 when it cannot be read.
double residentMegabytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr)
    return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  if (read != 2)
    return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / megabyte;
}

// One session of the device at 1080p: connects, waits for its first picture, lets the stream run
// for `streaming`, then leaves. The highest resident memory seen while it streamed, or nothing
// when no picture came.
std::optional<double> oneSession(BenchHost& host, const DeviceInfo& device,
                                 const DevicePairing& pairing,
                                 std::chrono::milliseconds streaming) {
  std::mutex mutex;
  std::condition_variable changed;
  bool pictured = false;
  std::atomic<bool> finished{false};
  std::thread deviceThread([&] {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    SessionOptions options;
    options.keptVideo = 0;
    options.maxFramesPerSecond = 60;
    options.maxVideoDimension = 1920;
    options.screen = ScreenSize{1920, 1080, 1};
    options.until = [&](const SessionRecord& record) {
      if (record.lastPicture) {
        std::lock_guard lock(mutex);
        if (!pictured) {
          pictured = true;
          changed.notify_all();
        }
      }
      return finished.load();
    };
    client.connect(pairing, 1h, 10s, std::move(options));
  });
  bool gotPicture = false;
  {
    std::unique_lock lock(mutex);
    gotPicture = changed.wait_for(lock, 15s, [&] { return pictured; });
  }
  double highest = residentMegabytes();
  const auto until = std::chrono::steady_clock::now() + streaming;
  while (gotPicture && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms); // sampling, bounded by `streaming`
    highest = std::max(highest, residentMegabytes());
  }
  finished.store(true);
  deviceThread.join();
  // The host has let the session go (its streamer stopped) before the next figure is taken.
  eventually([&] { return host.sessionCount() == 0; }, 10s);
  std::this_thread::sleep_for(300ms); // the streamer's stop runs on its own queue after that
  if (!gotPicture)
    return std::nullopt;
  return highest;
}

void BM_SessionMemory(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const VideoCodec codec = state.range(0) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
  for (auto _ : state) {
    const X11Streaming streaming;
    BenchHost host(streaming.setup(server().display(), codec));
    const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
    const auto pairing = host.pairDevice(device);
    if (!pairing) {
      state.SkipWithError("pairing failed");
      return;
    }
    std::this_thread::sleep_for(500ms); // the paired host settles before its idle figure
    const double idle = residentMegabytes();
    const auto during = oneSession(host, device, *pairing, 2000ms);
    const double after = residentMegabytes();
    bool allPictured = during.has_value();
    for (int i = 1; i < sessionsInARow && allPictured; ++i)
      allPictured = oneSession(host, device, *pairing, 200ms).has_value();
    const double afterMany = residentMegabytes();
    if (!allPictured) {
      state.SkipWithError("a session's device never had a picture");
      return;
    }
    state.counters["idle_MB"] = idle;
    state.counters["during_MB"] = *during;
    state.counters["after_MB"] = after;
    state.counters["after16_MB"] = afterMany;
    state.counters["during_minus_idle_MB"] = *during - idle;
    state.counters["after_minus_idle_MB"] = after - idle;
    state.counters["after16_minus_after_MB"] = afterMany - after;
  }
}
BENCHMARK(BM_SessionMemory)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  using tamberlyn::bench::counterLimit;
  std::vector<tamberlyn::bench::Ratio> limits;
  for (const char* codec : {"0", "1"}) {
    const std::string name = std::string("BM_SessionMemory/") + codec +
                             "/iterations:1/real_time";
    const std::string which = codec[0] == '0' ? "H.264" : "HEVC";
    limits.push_back(counterLimit(which + " 1080p session, MB above idle", name,
                                  "during_minus_idle_MB", 60));
    limits.push_back(
        counterLimit(which + " after the session, MB above idle", name, "after_minus_idle_MB", 10));
    limits.push_back(counterLimit(which + " after 16 sessions, MB above after one", name,
                                  "after16_minus_after_MB", 10));
  }
  return tamberlyn::bench::runWithRatios(argc, argv, std::move(limits));
}
