// How many large screen pictures a session carries to a device: 1 MiB video packets handed to
// the host controller's session by a stand-in capture, paced, sealed and cut into fragments by
// the host, reassembled and opened by tamberlyn-device's client on loopback TLS, which reports
// their delivery as a device does, so the host's rate control is part of the path: the figure
// follows the pace the session allows itself (its bit rate and token bucket), not what the link
// could take. Beside it, in the same run: the same 1 MiB messages over a bare TLS-PSK stream with
// the same suite, the floor under the whole path.
#include "bench/support/bench_host.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t packetSize = 1024 * 1024;
constexpr int packetsPerIteration = 8;
// Packets handed to the session before the device has them: enough to keep the link busy,
// few enough that the host's paced queue never refuses one.
constexpr int packetsAhead = 3;

Bytes sample(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return bytes;
}

// Counts what arrived and lets the sender wait for it.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t packets = 0;
  bool ended = false;

  void set(std::int64_t count) {
    {
      std::lock_guard lock(mutex);
      if (count == packets)
        return;
      packets = count;
    }
    changed.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  // False when the receiver ended first or nothing came for 10 s.
  bool waitFor(std::int64_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return packets >= count || ended; });
    return packets >= count;
  }
};

// The capture: a started run whose pictures the benchmark hands over.
class BenchStreamer final : public ScreenStreamer {
public:
  void setCallbacks(Callbacks callbacks) override {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
  }
  void start(std::int64_t, std::optional<DisplayID> display, std::int64_t, bool, BitRateAdjuster,
             std::function<void(std::optional<std::string>)> completion) override {
    std::function<void(const Configuration&)> configured;
    {
      std::lock_guard lock(mutex_);
      configured = callbacks_.configuration;
    }
    if (configured)
      configured({1920, 1080, VideoCodec::hevc, display});
    started_.store(true);
    completion(std::nullopt);
  }
  void stop(std::function<void()> completion) override {
    started_.store(false);
    if (completion)
      completion();
  }
  // As a capture of a large screen at a high frame rate would derive it.
  std::int64_t maximumBitRate() const override { return 400'000'000; }
  void setBitRate(std::int64_t) override {}
  void setScale(double) override {}
  void setHolding(bool) override {}
  void requestKeyframe() override {}

  bool started() const { return started_.load(); }
  void emit(const VideoPacket& packet) {
    std::function<void(const VideoPacket&)> video;
    {
      std::lock_guard lock(mutex_);
      video = callbacks_.video;
    }
    if (video)
      video(packet);
  }

private:
  std::mutex mutex_;
  Callbacks callbacks_;
  std::atomic<bool> started_{false};
};

void BM_SessionScreenPackets(benchmark::State& state) {
  auto streamer = std::make_shared<BenchStreamer>();
  BenchHost host([&](HostController::Setup& setup) {
    setup.services.makeScreenStreamer = [streamer] { return streamer; };
  });
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }

  Arrivals arrivals;
  std::atomic<bool> finished{false};
  std::thread deviceThread([&] {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    SessionOptions options;
    options.keptVideo = 0;
    options.until = [&](const SessionRecord& record) {
      arrivals.set(record.videoPackets);
      return finished.load();
    };
    client.connect(*pairing, 1h, 10s, std::move(options));
    arrivals.end();
  });
  const auto startDeadline = std::chrono::steady_clock::now() + 30s;
  while (!streamer->started() && std::chrono::steady_clock::now() < startDeadline)
    std::this_thread::sleep_for(1ms);
  if (!streamer->started()) {
    state.SkipWithError("the session never started streaming");
    finished.store(true);
    deviceThread.join();
    return;
  }

  VideoPacket packet;
  packet.isKeyframe = true; // every picture stands alone, so none is ever waited out
  packet.data = sample(packetSize, 1);
  std::int64_t sent = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::int64_t target = sent + packetsPerIteration;
    while (sent < target) {
      if (!arrivals.waitFor(sent - packetsAhead + 1)) {
        failed = true;
        break;
      }
      packet.presentationMicros = sent;
      streamer->emit(packet);
      ++sent;
    }
    if (failed || !arrivals.waitFor(target)) {
      state.SkipWithError("the device stopped receiving");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * packetsPerIteration);
  state.SetBytesProcessed(state.iterations() * packetsPerIteration *
                          static_cast<std::int64_t>(packetSize));
  finished.store(true);
  deviceThread.join();
}
BENCHMARK(BM_SessionScreenPackets)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same messages over a bare TLS-PSK stream: what the link alone carries.
void BM_BareTlsPskPackets(benchmark::State& state) {
  ThreadExecutor hostQueue("host");
  ThreadExecutor deviceQueue("device");
  const PreSharedKey key("bench-device", SecretBytes(Bytes(32, 7)));
  std::shared_ptr<TlsPskAcceptor> acceptor;
  std::shared_ptr<TlsPskStream> hostEnd;
  std::promise<void> accepted;
  const std::uint16_t port = runOn(hostQueue, [&] {
    acceptor = TlsPskAcceptor::create(hostQueue, TamberlynTransport::parameters({key}),
                                      {.address = "127.0.0.1"});
    acceptor->onConnection = [&](std::shared_ptr<TlsPskStream> stream) {
      hostEnd = std::move(stream);
      hostEnd->setStateHandler([](StreamConnection::State, std::error_code) {});
      hostEnd->start();
      accepted.set_value();
    };
    if (acceptor->start())
      std::abort();
    return acceptor->port();
  });
  Arrivals arrivals;
  std::shared_ptr<TlsPskStream> deviceEnd;
  std::function<void()> readNext;
  std::int64_t received = 0; // on the device queue
  runOn(deviceQueue, [&] {
    deviceEnd = TlsPskStream::connect(deviceQueue, "127.0.0.1", port,
                                      TamberlynTransport::parameters({key}));
    readNext = [&] {
      deviceEnd->receive(packetSize, [&](Bytes content, bool, std::error_code error) {
        if (error || content.size() != packetSize) {
          arrivals.end();
          return;
        }
        arrivals.set(++received);
        readNext();
      });
    };
    deviceEnd->setStateHandler([&](StreamConnection::State s, std::error_code) {
      if (s == StreamConnection::State::ready)
        readNext();
    });
    deviceEnd->start();
    return 0;
  });
  awaitOrAbort(accepted, "the loopback connection was not accepted");

  const Bytes message = sample(packetSize, 1);
  std::int64_t sent = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::int64_t target = sent + packetsPerIteration;
    while (sent < target) {
      if (!arrivals.waitFor(sent - packetsAhead + 1)) {
        failed = true;
        break;
      }
      hostQueue.post([&hostEnd, copy = message]() mutable {
        hostEnd->send(std::move(copy), [](std::error_code) {});
      });
      ++sent;
    }
    if (failed || !arrivals.waitFor(target)) {
      state.SkipWithError("the link stopped");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * packetsPerIteration);
  state.SetBytesProcessed(state.iterations() * packetsPerIteration *
                          static_cast<std::int64_t>(packetSize));
  runOn(deviceQueue, [&] {
    readNext = nullptr;
    deviceEnd->cancel();
    deviceEnd.reset();
    return 0;
  });
  runOn(hostQueue, [&] {
    hostEnd->cancel();
    hostEnd.reset();
    acceptor->cancel();
    acceptor.reset();
    return 0;
  });
}
BENCHMARK(BM_BareTlsPskPackets)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
