#pragma once
// A bare TLS-PSK handshake on loopback, the floor the session benchmarks are compared with: a
// listener that drops each connection once it is made, and a device end that connects with the
// same key. Each side runs on a queue of its own. With `messages`, the two ends then pass that
// many small messages back and forth, the host's first, before the handshake counts as done: the
// floor under an opening that needs that many one-way messages after TLS.
#include "bench/support/waiting.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>

namespace tamberlyn::bench {

class BareHandshakes {
public:
  explicit BareHandshakes(int messages = 0) : messages_(messages) {
    port_ = runOn(hostQueue_, [this] {
      acceptor_ = TlsPskAcceptor::create(hostQueue_, TamberlynTransport::parameters({key_}),
                                         {.address = "127.0.0.1"});
      acceptor_->onConnection = [this](std::shared_ptr<TlsPskStream> stream) {
        if (messages_ == 0) {
          stream->cancel();
          return;
        }
        if (hostStream_)
          hostStream_->cancel();
        hostStream_ = stream;
        pass(std::move(stream), messages_, true, [] {});
      };
      if (acceptor_->start())
        std::abort();
      return acceptor_->port();
    });
  }
  ~BareHandshakes() {
    runOn(hostQueue_, [this] {
      acceptor_->cancel();
      acceptor_.reset();
      if (hostStream_)
        hostStream_->cancel();
      hostStream_.reset();
      return 0;
    });
  }
  BareHandshakes(const BareHandshakes&) = delete;
  BareHandshakes& operator=(const BareHandshakes&) = delete;

  // Connects and returns once the handshake is done (and the messages have passed); the stream
  // stays open until `close`.
  std::shared_ptr<TlsPskStream> handshake() {
    std::promise<void> ready;
    auto stream = runOn(deviceQueue_, [&] {
      // Timed on the device's queue, from its first step to its last, as a session's device
      // times its connection on its own loop: the hops to and from the caller's thread are not
      // part of the floor.
      const auto started = std::chrono::steady_clock::now();
      auto finish = [&ready, this, started] {
        lastSeconds_ =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ready.set_value();
      };
      auto client = TlsPskStream::connect(deviceQueue_, "127.0.0.1", port_,
                                          TamberlynTransport::parameters({key_}));
      client->setStateHandler([finish, this, weak = std::weak_ptr<TlsPskStream>(client),
                               done = false](StreamConnection::State s, std::error_code) mutable {
        if (done || s != StreamConnection::State::ready)
          return;
        done = true;
        if (auto connection = weak.lock(); connection && messages_ > 0)
          pass(connection, messages_, false, finish);
        else
          finish();
      });
      client->start();
      return client;
    });
    awaitOrAbort(ready, "the TLS handshake did not finish");
    return stream;
  }

  // How long the last `handshake` took on the device's queue (seconds).
  double lastSeconds() const { return lastSeconds_; }

  // Ends `stream` on its queue, where it runs.
  void close(std::shared_ptr<TlsPskStream>& stream) {
    runOn(deviceQueue_, [&] {
      stream->cancel();
      stream.reset();
      return 0;
    });
  }

private:
  // Sends when it is this end's turn, else waits for the other end's message; `done` once
  // `remaining` messages have passed.
  static void pass(std::shared_ptr<StreamConnection> stream, int remaining, bool sends,
                   std::function<void()> done) {
    if (remaining == 0) {
      done();
      return;
    }
    if (sends) {
      stream->send(Bytes(messageBytes, 1), [](std::error_code) {});
      pass(std::move(stream), remaining - 1, false, std::move(done));
      return;
    }
    auto* raw = stream.get();
    raw->receive(messageBytes, [stream = std::move(stream), remaining, done = std::move(done)](
                                   Bytes, bool, std::error_code error) mutable {
      if (!error)
        pass(std::move(stream), remaining - 1, true, std::move(done));
    });
  }

  static constexpr std::size_t messageBytes = 64;
  const int messages_;
  ThreadExecutor hostQueue_{"host"};
  ThreadExecutor deviceQueue_{"device"};
  const PreSharedKey key_{"bench-device", SecretBytes(Bytes(32, 7))};
  std::shared_ptr<TlsPskAcceptor> acceptor_;
  // The host's end of the latest connection, while its messages pass (host queue only).
  std::shared_ptr<TlsPskStream> hostStream_;
  std::uint16_t port_ = 0;
  // Written on the device queue before `handshake` returns.
  double lastSeconds_ = 0;
};

} // namespace tamberlyn::bench
