// What a user waits for when a paired device connects: from the TCP connect to the session's
// welcome (TLS-PSK handshake, key shares and challenge, hello proof, key agreement, access grant,
// the controller's activation). Beside it, in the same run: a bare TLS-PSK handshake with the
// same suite over the same loopback, the floor under the whole path.
#include "host/core/host_controller.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"
#include "platform/sim/recording_advertiser.h"
#include "tools/tamberlyn-device/device_client.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <future>
#include <thread>

using namespace tamberlyn;
using namespace std::chrono_literals;

namespace {

template <typename F> auto runOn(Executor& executor, F work) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto future = task.get_future();
  executor.post([&task] { task(); });
  return future.get();
}

std::uint16_t freePort() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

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
    ready.get_future().wait();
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
  const auto folder =
      std::filesystem::temp_directory_path() / ("bench-host-" + Uuid::random().text());
  // Lent, never owned by what runs on them: a queue must not be destroyed on its own thread.
  ThreadExecutor mainQueue("main");
  ThreadExecutor networkQueue("network");
  std::shared_ptr<ThreadExecutor> main(&mainQueue, [](ThreadExecutor*) {});
  std::shared_ptr<ThreadExecutor> network(&networkQueue, [](ThreadExecutor*) {});
  const std::uint16_t port = freePort();
  HostController::Setup setup;
  setup.mainQueue = main;
  setup.networkQueue = network;
  setup.makeInputQueue = [] { return std::make_shared<ThreadExecutor>("input"); };
  setup.identity = HostIdentity{"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Bench host", "1", "m"};
  setup.stores.mode = HostTrustMode::localDevelopment;
  setup.stores.file = std::make_shared<TrustedDeviceFileStore>(folder / "trusted-devices.json");
  setup.listenerBackend = std::make_shared<TlsDeviceListenerBackend>(
      *network, TlsPskAcceptor::Options{.address = "127.0.0.1"});
  setup.advertiser = std::make_shared<RecordingAdvertiser>();
  setup.port = port;
  auto controller = runOn(*main, [&] { return HostController::create(std::move(setup)); });
  const auto code = runOn(*main, [&] {
    controller->paired().startPairing();
    return controller->paired().invitation.get()->manualCode();
  });
  std::this_thread::sleep_for(500ms); // the listener takes its new keys 0.3 s after a change
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  std::optional<DevicePairing> pairing;
  {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", port}, device);
    pairing = client.pair(code, 5s).second;
  }
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", port}, device);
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
    // Let the host drop the ended session before the next connection.
    while (runOn(*main, [&] { return controller->sessionCount(); }) != 0)
      std::this_thread::sleep_for(1ms);
  }
  runOn(*main, [&] {
    controller.reset();
    return 0;
  });
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ConnectToActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
