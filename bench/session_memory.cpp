// The memory a user's computer lends to screen sessions and gets back: resident memory of the real
// host controller, its screen streamer capturing a private 1920 × 1080 Xvfb, idle (paired, no
// session), during a session (the device has its first picture and the stream runs for 2 s),
// after that session has ended, and after 16 sessions in a row. Each is printed beside the idle
// figure of the same run, which is its baseline; the idle figure itself is printed too.
//
// tamberlyn-device's client plays the device in a process of its own (this program, started
// again with --play-device), as a device is another machine: its decoder's memory is not the
// host's. The host's side starts with the host's allocator settings, as the host's entry makes
// them.
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/device_process.h"
#include "bench/support/ratio_report.h"
#include "bench/support/x11_streaming.h"
#include "host/core/memory_policy.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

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

constexpr std::string_view picturedLine = "pictured";
constexpr std::string_view leftLine = "left";

// The device's side, in its own process: connects with the pairing kept in `state`, says
// "pictured" once it has its first picture and leaves once its standard input ends.
int playDevice(std::uint16_t port, const std::filesystem::path& state) {
  DevicePairingStore store(state);
  const auto pairing = store.load();
  if (!pairing)
    return 2;
  MainLoop loop;
  DeviceClient client(loop, {"127.0.0.1", port},
                      DeviceInfo{pairing->deviceID, deviceName, deviceModel, "1.0"});
  SessionOptions options;
  options.keptVideo = 0;
  options.maxFramesPerSecond = 60;
  options.maxVideoDimension = 1920;
  options.screen = ScreenSize{1920, 1080, 1};
  bool pictured = false;
  options.until = [&](const SessionRecord& record) {
    if (record.lastPicture && !pictured) {
      pictured = true;
      std::printf("%s\n", picturedLine.data());
      std::fflush(stdout);
    }
    // Readable input is the end of it (the host's side closes it): time to leave.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0;
  };
  client.connect(*pairing, 1h, 10s, std::move(options));
  std::printf("%s\n", leftLine.data());
  std::fflush(stdout);
  return 0;
}

// The screen streamers the host makes, watched: a session has given back what it took only once
// its streamer, and with it the encoder, is gone, which may be a while after the session ended
// (the streamer stops on its own queue, after a start still under way).
class MadeStreamers {
public:
  // `setup` with its streamers watched.
  std::function<void(HostController::Setup&)>
  watching(std::function<void(HostController::Setup&)> setup) {
    return [this, setup = std::move(setup)](HostController::Setup& host) {
      setup(host);
      host.services.makeScreenStreamer = [this, make = host.services.makeScreenStreamer] {
        auto streamer = make();
        const std::lock_guard lock(mutex_);
        made_.push_back(streamer);
        return streamer;
      };
    };
  }
  bool allGone() {
    const std::lock_guard lock(mutex_);
    return std::all_of(made_.begin(), made_.end(), [](const auto& made) { return made.expired(); });
  }

private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ScreenStreamer>> made_;
};

// One session of the device at 1080p: connects, waits for its first picture, lets the stream run
// for `streaming`, then leaves. The highest resident memory seen while it streamed, or nothing
// when no picture came.
std::optional<double> oneSession(BenchHost& host, MadeStreamers& streamers,
                                 const std::filesystem::path& state,
                                 std::chrono::milliseconds streaming) {
  auto device = startDeviceProcess(host, state);
  if (!device)
    return std::nullopt;
  const bool gotPicture = device->readLine(15s) == std::string(picturedLine);
  double highest = residentMegabytes();
  const auto until = std::chrono::steady_clock::now() + streaming;
  while (gotPicture && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms); // sampling, bounded by `streaming`
    highest = std::max(highest, residentMegabytes());
  }
  device->closeInput();
  (void)device->readLine(15s); // it has left, or given up
  device->stop();
  // The host has let the session and its streamer go before the next figure is taken.
  eventually([&] { return host.sessionCount() == 0 && streamers.allGone(); }, 10s);
  std::this_thread::sleep_for(300ms); // the capture lets its pictures go on its grab queue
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
    MadeStreamers streamers;
    BenchHost host(streamers.watching(streaming.setup(server().display(), codec)));
    const auto paired = pairAndKeep(host);
    if (!paired) {
      state.SkipWithError("pairing failed");
      return;
    }
    const auto& kept = *paired;
    std::this_thread::sleep_for(500ms); // the paired host settles before its idle figure
    const double idle = residentMegabytes();
    const auto during = oneSession(host, streamers, kept, 2000ms);
    const double after = residentMegabytes();
    bool allPictured = during.has_value();
    for (int i = 1; i < sessionsInARow && allPictured; ++i)
      allPictured = oneSession(host, streamers, kept, 200ms).has_value();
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
  if (const auto played = tamberlyn::bench::playDeviceIfAsked(argc, argv, playDevice))
    return *played;
  // The host's allocator settings, as the host's entry makes them before anything else runs.
  tamberlyn::startWithHostMemory();
  using tamberlyn::bench::counterLimit;
  std::vector<tamberlyn::bench::Ratio> limits;
  for (const char* codec : {"0", "1"}) {
    const std::string name = std::string("BM_SessionMemory/") + codec + "/iterations:1/real_time";
    const std::string which = codec[0] == '0' ? "H.264" : "HEVC";
    limits.push_back(counterLimit(which + " idle host, MB", name, "idle_MB", 40));
    limits.push_back(
        counterLimit(which + " 1080p session, MB above idle", name, "during_minus_idle_MB", 60));
    limits.push_back(
        counterLimit(which + " after the session, MB above idle", name, "after_minus_idle_MB", 10));
    limits.push_back(counterLimit(which + " after 16 sessions, MB above after one", name,
                                  "after16_minus_after_MB", 10));
  }
  return tamberlyn::bench::runWithRatios(argc, argv, std::move(limits));
}
