// Sealed frame throughput over a real loopback TLS-PSK link: 1 MiB screen-video frames sent by
// one FramedConnection (sealing on) and opened by another, either whole through `sendMedia` or
// cut into 16 KiB fragments through the paced path (no rate limit). Beside it, in the same run:
// a bare OpenSSL TLS-PSK stream with the same suite moving the same bytes between two blocking
// sockets, and the one-core ChaCha20-Poly1305 sealing rate, the two costs every sealed byte pays.
// Both paths are printed at the end as a share of the bound those two make together,
// 1 / (1 / TLS + 1 / ChaCha20-Poly1305), all from the same run.
//
// Those shares come from benchmarks that move the frames, then the bare TLS bytes, then seal them
// on one core, in turns within each iteration, and take the median of the iterations' shares:
// measured by separate benchmarks seconds apart, a share moved between 0.84 and 1.28 from one run
// to the next with the machine's load and clock speed.
#include "bench/support/ratio_report.h"
#include "bench/support/waiting.h"
#include "kit/crypto/chacha_poly.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_context.h"
#include "kit/transport/tls_psk_stream.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <openssl/ssl.h>
#include <thread>

using namespace tamberlyn;
using namespace tamberlyn::bench;

namespace {

constexpr std::size_t frameSize = 1024 * 1024;
constexpr int framesPerIteration = 16;
constexpr std::int64_t bytesPerIteration = std::int64_t{frameSize} * framesPerIteration;
// Bytes of media the sender lets wait below the connection before it holds back.
constexpr std::int64_t queueLimit = 4 * 1024 * 1024;

SecretBytes benchKey(std::uint8_t seed) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

Bytes sample(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131);
  return bytes;
}

// Two framed connections over loopback TLS, each on its own network thread.
class FramedLink {
public:
  explicit FramedLink(bool fragments) : fragments_(fragments) {
    const PreSharedKey key("bench-device", benchKey(7));
    std::promise<void> accepted;
    runOn(hostQueue_, [&] {
      acceptor_ = TlsPskAcceptor::create(hostQueue_, TamberlynTransport::parameters({key}),
                                         {.address = "127.0.0.1"});
      acceptor_->onConnection = [&](std::shared_ptr<TlsPskStream> stream) {
        host_ = FramedConnection::create(stream);
        // Sent frames make room below the limit: the sender goes on as soon as they have left,
        // not only once the device reports one more arrived (which may come first).
        host_->onMediaSent = [this](FrameType) { fill(); };
        host_->start();
        host_->startSealing(benchKey(1), benchKey(2));
        accepted.set_value();
      };
      if (acceptor_->start())
        std::abort();
    });
    runOn(deviceQueue_, [&] {
      device_ = FramedConnection::create(TlsPskStream::connect(
          deviceQueue_, "127.0.0.1", acceptor_->port(), TamberlynTransport::parameters({key})));
      device_->startSealing(benchKey(2), benchKey(1));
      device_->onFrame = [this](Frame frame) {
        {
          std::lock_guard lock(mutex_);
          received_ += static_cast<std::int64_t>(frame.payload.size());
        }
        changed_.notify_all();
        // Like a delivery report: the sender may have room again.
        hostQueue_.post([this] { fill(); });
      };
      device_->start();
    });
    awaitOrAbort(accepted, "the loopback connection was not accepted");
  }

  ~FramedLink() {
    runOn(deviceQueue_, [&] { device_.reset(); });
    runOn(hostQueue_, [&] {
      host_.reset();
      acceptor_.reset();
    });
  }

  // Sends `bytesPerIteration` of video and waits until all of it has been opened; false when it
  // did not arrive before a deadline far beyond what the transfer needs.
  bool transfer() {
    std::int64_t target = 0;
    {
      std::lock_guard lock(mutex_);
      target = received_ + bytesPerIteration;
    }
    hostQueue_.post([this] {
      toSend_ += framesPerIteration;
      fill();
    });
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return received_ >= target; });
  }

private:
  void fill() {
    while (toSend_ > 0 && host_->isOpen()) {
      if (fragments_) {
        if (host_->queuedBytes(FrameType::screenVideo) > queueLimit)
          return;
        if (!host_->sendPaced(frame_, queueLimit, 16384))
          return;
      } else if (!host_->sendMedia(frame_, queueLimit)) {
        return;
      }
      --toSend_;
    }
  }

  bool fragments_;
  ThreadExecutor hostQueue_{"host"};
  ThreadExecutor deviceQueue_{"device"};
  std::shared_ptr<TlsPskAcceptor> acceptor_;
  std::shared_ptr<FramedConnection> host_;
  std::shared_ptr<FramedConnection> device_;
  // Made once: a sender hands the connection a frame it already has.
  const Frame frame_{FrameType::screenVideo, sample(frameSize)};
  int toSend_ = 0; // on the host queue
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t received_ = 0;
};

void BM_FramedSealedSendMedia(benchmark::State& state) {
  FramedLink link(false);
  for (auto _ : state) {
    if (!link.transfer()) {
      state.SkipWithError("the video did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

void BM_FramedSealedFragments(benchmark::State& state) {
  FramedLink link(true);
  for (auto _ : state) {
    if (!link.transfer()) {
      state.SkipWithError("the video did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

// The baseline: OpenSSL alone, blocking sockets, the same suite and the same bytes.
class BareTlsLink {
public:
  BareTlsLink() {
    TlsOptions options =
        TamberlynTransport::tlsOptions({PreSharedKey("bench-device", benchKey(7))});
    serverContext_ = makeTlsPskContext(options, TlsRole::server);
    clientContext_ = makeTlsPskContext(options, TlsRole::client);
    clientSocket_.connect(acceptor_.local_endpoint());
    acceptor_.accept(serverSocket_);
    for (auto* socket : {&clientSocket_, &serverSocket_})
      socket->set_option(asio::ip::tcp::no_delay(true));
    server_ = SSL_new(serverContext_->native_handle());
    client_ = SSL_new(clientContext_->native_handle());
    SSL_set_fd(server_, serverSocket_.native_handle());
    SSL_set_fd(client_, clientSocket_.native_handle());
    std::thread handshake([&] {
      if (SSL_accept(server_) != 1)
        std::abort();
    });
    if (SSL_connect(client_) != 1)
      std::abort();
    handshake.join();
  }
  ~BareTlsLink() {
    SSL_free(client_);
    SSL_free(server_);
  }

  // `bytesPerIteration` from one end to the other.
  void transfer() {
    std::thread writer([&] {
      for (int i = 0; i < framesPerIteration; ++i) {
        if (SSL_write(server_, payload_.data(), static_cast<int>(payload_.size())) <= 0)
          std::abort();
      }
    });
    std::int64_t left = bytesPerIteration;
    while (left > 0) {
      const int n = SSL_read(client_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (n <= 0)
        std::abort();
      left -= n;
    }
    writer.join();
  }

private:
  std::shared_ptr<asio::ssl::context> serverContext_;
  std::shared_ptr<asio::ssl::context> clientContext_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket clientSocket_{io_};
  asio::ip::tcp::socket serverSocket_{io_};
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
  const Bytes payload_ = sample(frameSize);
  Bytes buffer_ = Bytes(frameSize);
};

void BM_BareOpenSslTlsPsk(benchmark::State& state) {
  BareTlsLink link;
  for (auto _ : state)
    link.transfer();
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

// The same frames sealed on one core, as the one-core rate below.
void sealOnOneCore(const Bytes& key, const Bytes& payload) {
  for (int i = 0; i < framesPerIteration; ++i) {
    Bytes box = ChaChaPoly::seal(key, payload);
    benchmark::DoNotOptimize(box.data());
  }
}

// The framed link's share of the two-cipher bound: each iteration moves the frames over the
// framed link, over bare TLS and through one core's sealing, in an order that turns with each
// iteration; its share is (TLS time + sealing time) / framed time. The counter "share" is the
// median of the iterations'.
void shareOfBound(benchmark::State& state, bool fragments) {
  using Clock = std::chrono::steady_clock;
  FramedLink framed(fragments);
  BareTlsLink bare;
  const Bytes key = benchKey(1).exposeCopy();
  const Bytes payload = sample(frameSize);
  std::vector<double> shares;
  std::vector<double> steps[3];
  int turn = 0;
  for (auto _ : state) {
    double seconds[3] = {};
    bool arrived = true;
    for (int step = 0; step < 3; ++step) {
      const int which = (step + turn) % 3;
      const auto started = Clock::now();
      if (which == 0)
        arrived = framed.transfer();
      else if (which == 1)
        bare.transfer();
      else
        sealOnOneCore(key, payload);
      seconds[which] = std::chrono::duration<double>(Clock::now() - started).count();
    }
    ++turn;
    if (!arrived) {
      state.SkipWithError("the video did not arrive");
      return;
    }
    state.SetIterationTime(seconds[0]);
    for (int step = 0; step < 3; ++step)
      steps[step].push_back(seconds[step] * 1e3);
    shares.push_back((seconds[1] + seconds[2]) / seconds[0]);
  }
  const auto median = [](std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  };
  state.counters["share"] = median(shares);
  // Each step's median, in milliseconds: where a share far from the others comes from.
  state.counters["framed_ms"] = median(steps[0]);
  state.counters["tls_ms"] = median(steps[1]);
  state.counters["seal_ms"] = median(steps[2]);
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

void BM_SendMediaShareOfBound(benchmark::State& state) {
  shareOfBound(state, false);
}

void BM_FragmentsShareOfBound(benchmark::State& state) {
  shareOfBound(state, true);
}

void BM_ChaChaPolySealOneCore(benchmark::State& state) {
  const Bytes key = benchKey(1).exposeCopy();
  const Bytes payload = sample(frameSize);
  for (auto _ : state) {
    Bytes box = ChaChaPoly::seal(key, payload);
    benchmark::DoNotOptimize(box.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameSize));
}

} // namespace

BENCHMARK(BM_FramedSealedSendMedia)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramedSealedFragments)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenSslTlsPsk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChaChaPolySealOneCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendMediaShareOfBound)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FragmentsShareOfBound)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  using tamberlyn::bench::Ratio;
  auto share = [](std::string label, std::string benchmark) {
    Ratio ratio =
        tamberlyn::bench::counterLimit(std::move(label), std::move(benchmark), "share", 0.9);
    ratio.atLeast = true;
    return ratio;
  };
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {share("sealed 1 MiB frames, sendMedia / two-cipher bound",
             "BM_SendMediaShareOfBound/iterations:31/manual_time"),
       share("sealed 1 MiB frames, fragments / two-cipher bound",
             "BM_FragmentsShareOfBound/iterations:31/manual_time")});
}
