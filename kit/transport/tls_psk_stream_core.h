#pragma once
// The inner state of a TlsPskStream, shared with the acceptor that completes server handshakes.
// Not for other users.
#include "kit/transport/tls_psk_context.h"
#include "kit/transport/tls_psk_stream.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <optional>
#include <vector>

namespace tamberlyn {

struct TlsPskStream::Core : std::enable_shared_from_this<TlsPskStream::Core> {
  using State = StreamConnection::State;

  // A client that will connect to host:port.
  Core(AsioExecutor& executor, std::shared_ptr<asio::ssl::context> context, TcpOptions tcp,
       std::string host, std::uint16_t port);
  // A server side around an accepted socket; the acceptor runs the handshake.
  Core(AsioExecutor& executor, std::shared_ptr<asio::ssl::context> context, TcpOptions tcp,
       asio::ip::tcp::socket socket);

  void start();
  void receive(std::size_t length, ReceiveCompletion completion);
  void send(Bytes content, SendCompletion completion);
  void cancel();
  void endWithoutTlsClose();
  // The server handshake: the peer's first bytes must arrive within `firstRecordTimeout`, the
  // whole handshake within `timeout` of the call; `done` gets the result on the executor.
  void handshakeAsServer(Duration firstRecordTimeout, Duration timeout,
                         std::function<void(std::error_code)> done);
  std::string pskIdentity();
  std::string remoteEndpoint() const;

  AsioExecutor& executor;
  std::shared_ptr<asio::ssl::context> context;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  asio::steady_timer timer;
  TcpOptions tcp;
  std::string host;
  std::uint16_t port = 0;
  std::optional<asio::ip::tcp::resolver> resolver;
  StateHandler stateHandler;

  bool isClient = false;
  bool started = false;
  bool handshaken = false;
  bool cancelled = false;
  bool failedReported = false;
  bool timedOut = false;
  bool reading = false;
  bool writing = false;
  bool shuttingDown = false;
  bool closed = false;
  std::string remote;

private:
  struct PendingSend {
    Bytes content;
    SendCompletion completion;
  };

  void post(std::function<void()> work);
  void reportState(State state, std::error_code error = {});
  void fail(std::error_code error);
  void connected();
  void writeNext();
  void failQueuedSends(std::error_code error);
  void beginShutdown();
  void closeSocket();

  std::deque<PendingSend> queue_;
  std::vector<PendingSend> inFlight_;
  Bytes writeBuffer_;
};

} // namespace tamberlyn
