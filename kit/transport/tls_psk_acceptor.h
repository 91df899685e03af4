#pragma once
// Accepts TCP connections and completes their TLS pre-shared-key handshake, under a deadline and
// with bounds on handshakes running at once, before handing each ready stream on. Idle peers
// cannot keep a device out: a socket that sends nothing is dropped after a short deadline, each
// source address holds only a few handshake slots, and when every slot is taken the oldest
// pending handshake gives way to the newcomer.
//
// Confined to one AsioExecutor (the network queue). The listening socket stays open across key
// changes (`updateKeys`); a handshake finishes with the keys that were current when its
// ClientHello arrived.
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tamberlyn_transport.h"
#include "kit/transport/tls_psk_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tamberlyn {

class TlsPskAcceptor : public std::enable_shared_from_this<TlsPskAcceptor> {
public:
  struct Options {
    // "::" listens on every IPv6 and IPv4 address; tests use "127.0.0.1" or "::1".
    std::string address = "::";
    // 0 picks a free port (see `port()`).
    std::uint16_t port = 0;
    bool reuseAddress = true;
    // The whole handshake, from the accept.
    Duration handshakeTimeout = std::chrono::seconds(10);
    // A peer must have sent its first bytes this long after the accept.
    Duration firstRecordTimeout = std::chrono::seconds(3);
    // Handshakes running at once; a newcomer beyond this ends the oldest.
    std::size_t maxPendingHandshakes = 256;
    // Handshakes running at once from one address; a newcomer beyond this ends that address's
    // oldest.
    std::size_t maxPendingPerSource = 4;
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
  // The keys for every ClientHello from now on; the listening socket stays open.
  void updateKeys(std::vector<PreSharedKey> keys);
  // Stops accepting and abandons handshakes still running. Streams already handed on stay.
  // Callable from any thread (as is the destructor): the stop itself runs on the executor, at
  // once when called there.
  void cancel();

  // The bound port, once started.
  std::uint16_t port() const;
  std::size_t pendingHandshakes() const;

  struct Impl;

private:
  TlsPskAcceptor(AsioExecutor& executor, TransportParameters parameters, Options options);
  void accept();
  void handshake(std::shared_ptr<TlsPskStream::Core> core, std::string source);

  std::shared_ptr<Impl> impl_;
};

} // namespace tamberlyn
