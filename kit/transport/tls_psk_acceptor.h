#pragma once
// Accepts TCP connections and completes their TLS pre-shared-key handshake, under a deadline and
// with a cap on handshakes running at once, before handing each ready stream on. A peer that
// never finishes TLS holds nothing but its own handshake slot, and only until the deadline.
//
// Confined to one AsioExecutor (the network queue). The keys are fixed for the acceptor's life:
// a new key set means a new acceptor, so a key change never affects handshakes already running.
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tamberlyn_transport.h"
#include "kit/transport/tls_psk_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace tamberlyn {

class TlsPskAcceptor : public std::enable_shared_from_this<TlsPskAcceptor> {
public:
  struct Options {
    // "::" listens on every IPv6 and IPv4 address; tests use "127.0.0.1" or "::1".
    std::string address = "::";
    // 0 picks a free port (see `port()`).
    std::uint16_t port = 0;
    bool reuseAddress = true;
    Duration handshakeTimeout = std::chrono::seconds(10);
    // While this many handshakes run, new connections wait in the kernel's backlog.
    std::size_t maxPendingHandshakes = 16;
  };

  // Throws std::invalid_argument for unsupported TLS options.
  static std::shared_ptr<TlsPskAcceptor> create(AsioExecutor& executor,
                                                TransportParameters parameters, Options options);
  ~TlsPskAcceptor();
  TlsPskAcceptor(const TlsPskAcceptor&) = delete;
  TlsPskAcceptor& operator=(const TlsPskAcceptor&) = delete;

  // A connection whose handshake succeeded; the stream is ready and not yet started.
  std::function<void(std::shared_ptr<TlsPskStream>)> onConnection;
  // A connection that failed its handshake or ran out of time (for logs and tests).
  std::function<void(std::error_code)> onHandshakeFailed;

  // Binds, listens and starts accepting. The error of a bind or listen that failed.
  std::error_code start();
  // Stops accepting and abandons handshakes still running. Streams already handed on stay.
  void cancel();

  // The bound port, once started.
  std::uint16_t port() const;
  std::size_t pendingHandshakes() const;

  struct Impl;

private:
  TlsPskAcceptor(AsioExecutor& executor, TransportParameters parameters, Options options);
  void accept();
  void handshake(std::shared_ptr<TlsPskStream::Core> core);

  std::shared_ptr<Impl> impl_;
};

} // namespace tamberlyn
