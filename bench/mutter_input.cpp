// The device's pointer on GNOME's Wayland session: a move posted through the host's event poster
// until the tests' Wayland client hears wl_pointer.motion at that place, on a private headless
// compositor, beside a bare loop of synchronous NotifyPointerMotionAbsolute calls on a
// remote-desktop session of its own, waiting for the client the same way. Arg: how many moves
// go out in a row before the wait for the last one (1: one move's latency; 12: a burst, as a
// 120 Hz pointer stream delivers them between two of the compositor's frames). Each prints its
// median and 90th percentile; a single move's 90th percentile is set against the bare loop's.
#include "bench/support/ratio_report.h"
#include "platform/linux/mutter_event_poster.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/wayland_test_client.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

struct MutterDesktop {
  std::unique_ptr<test::MutterCompositor> compositor;
  std::unique_ptr<test::WaylandTestClient> client;
  // Kept for every run: the seat's pointer goes with the last input session, and the test client
  // hears nothing from a pointer that came back.
  std::unique_ptr<MutterEventPoster> poster;
  std::string problem;
};

MutterDesktop& mutterDesktop() {
  static MutterDesktop desktop = [] {
    MutterDesktop d;
    d.compositor = test::MutterCompositor::start(d.problem);
    if (d.compositor)
      d.client = test::WaylandTestClient::start(*d.compositor, 0x204060, d.problem);
    // A window just shown may still be growing into place, which shifts what it is told: the
    // runs start once a move lands where it was sent.
    d.poster = d.client ? MutterEventPoster::create(d.compositor->busAddress()) : nullptr;
    auto& poster = d.poster;
    bool settled = false;
    for (int attempt = 0; poster && attempt < 40 && !settled; ++attempt) {
      PostedEvent move;
      move.type = PostedEventType::mouseMoved;
      move.x = 640 + attempt;
      move.y = 360;
      poster->post(move);
      settled = d.client->waitForLine("pointer " + std::to_string(640 + attempt) + " 360", 500ms)
                    .has_value();
    }
    if (!settled) {
      d.problem = "the client never settled";
      d.client.reset();
    }
    return d;
  }();
  return desktop;
}

// The next place to move to: never the one before, always on the window.
std::pair<int, int> place(std::int64_t step) {
  return {100 + static_cast<int>(step * 37 % 1000), 100 + static_cast<int>(step * 11 % 500)};
}

bool heard(test::WaylandTestClient& client, int x, int y) {
  return client.waitForLine("pointer " + std::to_string(x) + " " + std::to_string(y), 5s)
      .has_value();
}

// The median and 90th percentile of the iterations' times, as counters in microseconds.
void setPercentiles(benchmark::State& state, std::vector<double> microseconds) {
  if (microseconds.empty())
    return;
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p90_us"] = microseconds[microseconds.size() * 9 / 10];
}

void BM_PosterMoveToClient(benchmark::State& state) {
  auto& desktop = mutterDesktop();
  if (!desktop.client) {
    state.SkipWithError(("no GNOME compositor: " + desktop.problem).c_str());
    return;
  }
  auto& poster = desktop.poster;
  std::int64_t step = 0;
  PostedEvent move;
  move.type = PostedEventType::mouseMoved;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::pair<int, int> last;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      last = place(++step);
      move.x = last.first;
      move.y = last.second;
      poster->post(move);
    }
    if (!heard(*desktop.client, last.first, last.second)) {
      const auto said = desktop.client->said();
      state.SkipWithError(("the client never heard the move; it said: " +
                           said.substr(said.size() > 300 ? said.size() - 300 : 0))
                              .c_str());
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
  }
  setPercentiles(state, std::move(latencies));
}
BENCHMARK(BM_PosterMoveToClient)
    ->Arg(1)
    ->Arg(12)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// A remote-desktop session with a stream of the monitor, made with plain calls; every move is a
// call that waits for its answer.
struct BareSession {
  sd_bus* bus = nullptr;
  std::string session;
  std::string stream;

  ~BareSession() {
    if (bus && !session.empty())
      sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                         "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, "");
    sd_bus_flush_close_unref(bus);
  }

  bool open(const std::string& address) {
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
      return false;
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    if (sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                           "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, &reply,
                           "") < 0 ||
        sd_bus_message_read(reply, "o", &path) <= 0)
      return false;
    session = path;
    sd_bus_message_unref(reply);
    char* id = nullptr;
    if (sd_bus_get_property_string(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", nullptr,
                                   &id) < 0)
      return false;
    const std::string sessionId = id;
    std::free(id);
    reply = nullptr;
    if (sd_bus_call_method(bus, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                           "org.gnome.Mutter.ScreenCast", "CreateSession", nullptr, &reply, "a{sv}",
                           1, "remote-desktop-session-id", "s", sessionId.c_str()) < 0 ||
        sd_bus_message_read(reply, "o", &path) <= 0)
      return false;
    const std::string cast = path;
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (sd_bus_call_method(bus, "org.gnome.Mutter.ScreenCast", cast.c_str(),
                           "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", nullptr, &reply,
                           "sa{sv}", "Meta-0", 1, "cursor-mode", "u", 0u) < 0 ||
        sd_bus_message_read(reply, "o", &path) <= 0)
      return false;
    stream = path;
    sd_bus_message_unref(reply);
    return sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                              "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr,
                              "") >= 0;
  }

  bool move(double x, double y) {
    return sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                              "org.gnome.Mutter.RemoteDesktop.Session",
                              "NotifyPointerMotionAbsolute", nullptr, nullptr, "sdd",
                              stream.c_str(), x, y) >= 0;
  }
};

void BM_BareMotionToClient(benchmark::State& state) {
  auto& desktop = mutterDesktop();
  if (!desktop.client) {
    state.SkipWithError(("no GNOME compositor: " + desktop.problem).c_str());
    return;
  }
  BareSession bare;
  if (!bare.open(desktop.compositor->busAddress())) {
    state.SkipWithError("no remote-desktop session");
    return;
  }
  std::int64_t step = 5000;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::pair<int, int> last;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      last = place(++step);
      if (!bare.move(last.first, last.second)) {
        state.SkipWithError("the compositor refused a move");
        return;
      }
    }
    if (!heard(*desktop.client, last.first, last.second)) {
      const auto said = desktop.client->said();
      state.SkipWithError(("the client never heard the move; it said: " +
                           said.substr(said.size() > 300 ? said.size() - 300 : 0))
                              .c_str());
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
  }
  setPercentiles(state, std::move(latencies));
}
BENCHMARK(BM_BareMotionToClient)
    ->Arg(1)
    ->Arg(12)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tamberlyn

int main(int argc, char** argv) {
  using tamberlyn::bench::Ratio;
  using tamberlyn::bench::Results;
  using tamberlyn::bench::timeRatio;
  const std::string poster = "BM_PosterMoveToClient/1/iterations:200/manual_time";
  const std::string bare = "BM_BareMotionToClient/1/iterations:200/manual_time";
  const Ratio p90{"one move's p90, poster / bare NotifyPointerMotionAbsolute",
                  [=](const Results& results) -> std::optional<double> {
                    const auto m = results.find(poster);
                    const auto b = results.find(bare);
                    if (m == results.end() || b == results.end() ||
                        !m->second.counters.count("p90_us") ||
                        !b->second.counters.count("p90_us") || b->second.counters.at("p90_us") <= 0)
                      return std::nullopt;
                    return m->second.counters.at("p90_us") / b->second.counters.at("p90_us");
                  },
                  2.0, false};
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {timeRatio("one move, poster / bare NotifyPointerMotionAbsolute", poster, bare, 1.2), p90,
       timeRatio("a burst of 12 moves, poster / bare motion calls",
                 "BM_PosterMoveToClient/12/iterations:200/manual_time",
                 "BM_BareMotionToClient/12/iterations:200/manual_time", 1.0)});
}
