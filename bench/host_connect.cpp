// What a user waits for when a paired device connects: from the TCP connect to the session's
// welcome (TLS-PSK handshake, key shares and challenge, hello proof, key agreement, access grant,
// the controller's activation). Beside it, in the same run: a bare TLS-PSK handshake with the
// same suite over the same loopback, the floor under the whole path; their ratio is printed at
// the end.
//
// The ratio with a target comes from one benchmark that makes a connection and its floor from
// rest in turns and takes the median of the pairs' ratios: measured by separate benchmarks
// seconds apart, it moved between 0.96 and 1.39 on a loaded machine. Every side is timed on the
// thread its device runs on, from the device's first step to its last, and each starts after the
// same rest.
#include "bench/support/bare_handshake.h"
#include "bench/support/bench_host.h"
#include "bench/support/ratio_report.h"
#include "host/core/memory_policy.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <future>
#include <thread>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

// The rest before each side of a "from rest" measure. A user's device finds the host after
// seconds of rest; on a machine whose idle processors are slow to wake, a handshake costs more
// the longer they have slept (on this kind of virtual machine, a bare one took 0.5–0.65 ms
// straight after another, 0.8–0.9 ms after 1 ms of rest and 1.2–1.4 ms after 10 ms), so both
// sides of a ratio get the same rest, longer than the host's own work after a session (the next
// connection's key, its input thread), which would otherwise keep the processors awake for
// whatever comes next.
constexpr auto restBefore = 10ms;

// Bare handshakes one after another, with `pause` after each (outside the measured time). Each
// is timed on its device's queue, as a connection below is timed on its device's loop.
void measureBareHandshakes(benchmark::State& state, std::chrono::microseconds pause,
                           int messages = 0) {
  BareHandshakes handshakes(messages);
  for (auto _ : state) {
    auto stream = handshakes.handshake();
    state.SetIterationTime(handshakes.lastSeconds());
    handshakes.close(stream);
    if (pause > 0us)
      std::this_thread::sleep_for(pause);
  }
}

void BM_BareTlsPskHandshake(benchmark::State& state) {
  measureBareHandshakes(state, 0us);
}
BENCHMARK(BM_BareTlsPskHandshake)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same bare handshake, each one after the rest. Shown beside the back-to-back floor, not in
// the ratio: on a machine whose idle processors are slow to wake, a handshake from rest costs
// more than one straight after another, and this is how much.
void BM_BareTlsPskHandshakeFromRest(benchmark::State& state) {
  measureBareHandshakes(state, restBefore);
}
BENCHMARK(BM_BareTlsPskHandshakeFromRest)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor under the whole opening on this machine: the same handshake from rest, then the three
// small messages the opening needs after TLS (the host's key share and challenge, the device's
// hello, the welcome), each end answering at once, with no work between them.
void BM_BareTlsPskHandshakeAndThreeMessagesFromRest(benchmark::State& state) {
  measureBareHandshakes(state, restBefore, 3);
}
BENCHMARK(BM_BareTlsPskHandshakeAndThreeMessagesFromRest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Where the time goes, as averages over the iterations (microseconds): the TLS connect and
// handshake as the device sees it; from there to the host's key share and challenge (the host's
// own work after its handshake: queue hops, session set-up); the device's hello (key agreement,
// proof); and from the hello to the welcome (the host's checks, agreement, one round trip).
void BM_ConnectToActivation(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BenchHost host;
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  enum Mark { linkReady, challenged, helloSent, welcomed, marks };
  static constexpr const char* names[marks] = {"tls_us", "host_first_frames_us", "device_hello_us",
                                               "hello_to_welcome_us"};
  double totals[marks] = {};
  for (auto _ : state) {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    std::optional<Clock::time_point> at[marks];
    auto mark = [&](Mark m) {
      if (!at[m])
        at[m] = Clock::now();
    };
    client.onStep = [&](DeviceClient::Step step) {
      mark(step == DeviceClient::Step::linkReady ? linkReady : helloSent);
    };
    client.onControl = [&](const ControlMessage& message) {
      if (message.is<ControlMessage::Challenge>())
        mark(challenged);
      else if (message.is<ControlMessage::Welcome>())
        mark(welcomed);
    };
    const auto started = Clock::now();
    auto result = client.connect(*pairing, 0s, 5s);
    if (!result.ok || !at[linkReady] || !at[challenged] || !at[helloSent] || !at[welcomed]) {
      state.SkipWithError("no session");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*at[welcomed] - started).count());
    auto previous = started;
    for (int m = 0; m < marks; ++m) {
      totals[m] += std::chrono::duration<double, std::micro>(*at[m] - previous).count();
      previous = *at[m];
    }
    // Let the host drop the ended session before the next connection (bounded).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host.sessionCount() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (host.sessionCount() != 0) {
      state.SkipWithError("the ended session stayed");
      break;
    }
  }
  for (int m = 0; m < marks; ++m)
    state.counters[names[m]] = benchmark::Counter(totals[m], benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConnectToActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

// One connection of `device` to `host` through to the welcome; its time, or nothing when no
// session came. Returns once the host has dropped the ended session.
std::optional<double> connectOnce(BenchHost& host, const DeviceInfo& device,
                                  const DevicePairing& pairing) {
  using Clock = std::chrono::steady_clock;
  MainLoop loop;
  DeviceClient client(loop, {"127.0.0.1", host.port}, device);
  std::optional<Clock::time_point> welcomed;
  client.onControl = [&](const ControlMessage& message) {
    if (message.is<ControlMessage::Welcome>() && !welcomed)
      welcomed = Clock::now();
  };
  const auto started = Clock::now();
  const auto result = client.connect(pairing, 0s, 5s);
  if (!result.ok || !welcomed)
    return std::nullopt;
  // The host drops the ended session; checked a millisecond at a time.
  const auto deadline = Clock::now() + 30s;
  while (host.sessionCount() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (host.sessionCount() != 0)
    return std::nullopt;
  return std::chrono::duration<double>(*welcomed - started).count();
}

// A connection to activation and its floor (the bare handshake and three messages) in turns, the
// first of a pair alternating, each after the same rest. With a millisecond's rest before the
// floor alone, the pairs' ratio read 1.23 to 2.4 from run to run: a floor measured straight
// after a connection rode on the host's work after the session (0.6–0.8 ms, against 1.0 ms for
// the same floor after the same pause with nothing before it), while a connection straight after
// a floor found the host's own threads asleep. Counters: the median of the pairs' ratios
// ("ratio") and each side's median in milliseconds.
void BM_ConnectBesideItsFloor(benchmark::State& state) {
  BenchHost host;
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  BareHandshakes floor(3);
  // Both sides are timed on their device's own thread, from its first step to its last: timed
  // from this thread, the floor also carried a hop to its device's queue and one back, which
  // the connection (whose device runs here) does not, and which a loaded machine stretches.
  auto floorOnce = [&] {
    std::this_thread::sleep_for(restBefore);
    auto stream = floor.handshake();
    const auto seconds = floor.lastSeconds();
    floor.close(stream);
    return seconds;
  };
  auto connectFromRest = [&] {
    std::this_thread::sleep_for(restBefore);
    return connectOnce(host, device, *pairing);
  };
  std::vector<double> ratios;
  std::vector<double> connects;
  std::vector<double> floors;
  bool connectFirst = true;
  for (auto _ : state) {
    std::optional<double> connect;
    double bare = 0;
    if (connectFirst) {
      connect = connectFromRest();
      bare = floorOnce();
    } else {
      bare = floorOnce();
      connect = connectFromRest();
    }
    connectFirst = !connectFirst;
    if (!connect) {
      state.SkipWithError("no session, or the ended session stayed");
      return;
    }
    state.SetIterationTime(*connect);
    ratios.push_back(*connect / bare);
    connects.push_back(*connect * 1e3);
    floors.push_back(bare * 1e3);
  }
  const auto median = [](std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  };
  state.counters["ratio"] = median(ratios);
  state.counters["connect_ms"] = median(connects);
  state.counters["floor_ms"] = median(floors);
}
BENCHMARK(BM_ConnectBesideItsFloor)
    ->UseManualTime()
    ->Iterations(101)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  tamberlyn::startWithHostMemory();
  auto againstBackToBack = tamberlyn::bench::timeRatio(
      "connect to activation / bare TLS-PSK handshake", "BM_ConnectToActivation/manual_time",
      "BM_BareTlsPskHandshake/manual_time", 0);
  // Printed to show what waking from rest costs on this machine; the floor is the one above.
  againstBackToBack.informational = true;
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {tamberlyn::bench::counterLimit("connect to activation / its floor from rest",
                                      "BM_ConnectBesideItsFloor/iterations:101/manual_time",
                                      "ratio", 1.2),
       againstBackToBack});
}
