#pragma once
// The real session link: a TCP stream with TLS 1.2 pre-shared keys on standalone Asio and
// OpenSSL, confined to one AsioExecutor (the network queue).
//
// Asio objects and buffers live in an inner state that every pending operation holds strongly,
// so dropping the stream while a read or write is in flight is safe: the inner state finishes
// the graceful close in the background and goes away with its last handler.
#include "kit/runtime/asio_executor.h"
#include "kit/transport/stream_connection.h"
#include "kit/transport/tamberlyn_transport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tamberlyn {

class TlsPskStream final : public StreamConnection {
public:
  struct Core;

  // A client stream that, once started, connects to `host` (a name or a numeric address) on
  // `port` and offers the first key of `parameters`; connecting and the handshake together give
  // up after the connection timeout with `failed`. Throws std::invalid_argument when the
  // parameters hold no key or name an unsupported suite or version.
  static std::shared_ptr<TlsPskStream> connect(AsioExecutor& executor, std::string host,
                                               std::uint16_t port, TransportParameters parameters);
  // Wraps a server-side stream whose handshake has completed (made by TlsPskAcceptor).
  explicit TlsPskStream(std::shared_ptr<Core> core);
  ~TlsPskStream() override;
  TlsPskStream(const TlsPskStream&) = delete;
  TlsPskStream& operator=(const TlsPskStream&) = delete;

  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receive(std::size_t length, ReceiveCompletion completion) override;
  void receiveAppending(Bytes buffer, std::size_t length, ReceiveCompletion completion) override;
  void send(Bytes content, SendCompletion completion) override;
  Bytes spareBuffer() override;
  void cancel() override;
  Executor& executor() override;

  // The pre-shared-key identity the link was made with; empty before the handshake.
  std::string pskIdentity() const;
  // The peer's address and port as text ("[::1]:51234"); empty when unknown.
  std::string remoteEndpoint() const;
  // Ends the TCP stream without the TLS close, as a peer that vanished would. For tests of
  // truncated streams; the state handler then reports `cancelled` as for `cancel`.
  void endWithoutTlsClose();

private:
  std::shared_ptr<Core> core_;
};

} // namespace tamberlyn
