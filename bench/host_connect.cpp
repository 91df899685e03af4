// What a user waits for when a paired device connects: from the TCP connect to the session's
// welcome (TLS-PSK handshake, key shares and challenge, hello proof, key agreement, access grant,
// the controller's activation). Beside it, in the same run: a bare TLS-PSK handshake with the
// same suite over the same loopback, the floor under the whole path; their ratio is printed at
// the end.
#include "bench/support/bench_host.h"
#include "bench/support/ratio_report.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"

#include <benchmark/benchmark.h>
#include <future>
#include <thread>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

void BM_BareTlsPskHandshake(benchmark::State& state) {
  ThreadExecutor hostQueue("host");
  ThreadExecutor deviceQueue("device");
  const PreSharedKey key("bench-device", SecretBytes(Bytes(32, 7)));
  std::shared_ptr<TlsPskAcceptor> acceptor;
  std::uint16_t port = runOn(hostQueue, [&] {
    acceptor = TlsPskAcceptor::create(hostQueue, TamberlynTransport::parameters({key}),
                                      {.address = "127.0.0.1"});
    acceptor->onConnection = [](std::shared_ptr<TlsPskStream> stream) { stream->cancel(); };
    if (acceptor->start())
      std::abort();
    return acceptor->port();
  });
  for (auto _ : state) {
    std::promise<void> ready;
    const auto started = std::chrono::steady_clock::now();
    auto stream = runOn(deviceQueue, [&] {
      auto client = TlsPskStream::connect(deviceQueue, "127.0.0.1", port,
                                          TamberlynTransport::parameters({key}));
      client->setStateHandler(
          [&ready, done = false](StreamConnection::State s, std::error_code) mutable {
            if (!done && s == StreamConnection::State::ready) {
              done = true;
              ready.set_value();
            }
          });
      client->start();
      return client;
    });
    awaitOrAbort(ready, "the TLS handshake did not finish");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    runOn(deviceQueue, [&] {
      stream->cancel();
      stream.reset();
      return 0;
    });
  }
  runOn(hostQueue, [&] {
    acceptor->cancel();
    acceptor.reset();
    return 0;
  });
}
BENCHMARK(BM_BareTlsPskHandshake)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConnectToActivation(benchmark::State& state) {
  BenchHost host;
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  for (auto _ : state) {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> welcomed;
    client.onControl = [&](const ControlMessage& message) {
      if (!welcomed && message.is<ControlMessage::Welcome>())
        welcomed = std::chrono::steady_clock::now();
    };
    auto result = client.connect(*pairing, 0s, 5s);
    if (!result.ok || !welcomed) {
      state.SkipWithError("no session");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*welcomed - started).count());
    // Let the host drop the ended session before the next connection (bounded).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host.sessionCount() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (host.sessionCount() != 0) {
      state.SkipWithError("the ended session stayed");
      break;
    }
  }
}
BENCHMARK(BM_ConnectToActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {tamberlyn::bench::timeRatio("connect to activation / bare TLS-PSK handshake",
                                   "BM_ConnectToActivation/manual_time",
                                   "BM_BareTlsPskHandshake/manual_time", 1.3)});
}
