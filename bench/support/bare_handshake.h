#pragma once
// A bare TLS-PSK handshake on loopback, the floor the session benchmarks are compared with: a
// listener that drops each connection once it is made, and a device end that connects with the
// same key. Each side runs on a queue of its own.
#include "bench/support/waiting.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>

namespace tamberlyn::bench {

class BareHandshakes {
public:
  BareHandshakes() {
    port_ = runOn(hostQueue_, [this] {
      acceptor_ = TlsPskAcceptor::create(hostQueue_, TamberlynTransport::parameters({key_}),
                                         {.address = "127.0.0.1"});
      acceptor_->onConnection = [](std::shared_ptr<TlsPskStream> stream) { stream->cancel(); };
      if (acceptor_->start())
        std::abort();
      return acceptor_->port();
    });
  }
  ~BareHandshakes() {
    runOn(hostQueue_, [this] {
      acceptor_->cancel();
      acceptor_.reset();
      return 0;
    });
  }
  BareHandshakes(const BareHandshakes&) = delete;
  BareHandshakes& operator=(const BareHandshakes&) = delete;

  // Connects and returns once the handshake is done; the stream stays open until `close`.
  std::shared_ptr<TlsPskStream> handshake() {
    std::promise<void> ready;
    auto stream = runOn(deviceQueue_, [&] {
      auto client = TlsPskStream::connect(deviceQueue_, "127.0.0.1", port_,
                                          TamberlynTransport::parameters({key_}));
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
    return stream;
  }

  // Ends `stream` on its queue, where it runs.
  void close(std::shared_ptr<TlsPskStream>& stream) {
    runOn(deviceQueue_, [&] {
      stream->cancel();
      stream.reset();
      return 0;
    });
  }

private:
  ThreadExecutor hostQueue_{"host"};
  ThreadExecutor deviceQueue_{"device"};
  const PreSharedKey key_{"bench-device", SecretBytes(Bytes(32, 7))};
  std::shared_ptr<TlsPskAcceptor> acceptor_;
  std::uint16_t port_ = 0;
};

} // namespace tamberlyn::bench
