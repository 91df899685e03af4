#pragma once
// The inner state of a TlsPskStream, shared with the acceptor that completes server handshakes.
// Not for other users.
//
// OpenSSL runs over two buffers of this state instead of over the socket: the records it writes
// gather in `outbound_` and leave in as few system calls as the socket takes, and each read takes
// whatever the socket holds, up to the size of `inbound_`, for OpenSSL to take records from. The
// socket is non-blocking; the stream waits for it only when a call would block.
#include "kit/transport/tls_psk_context.h"
#include "kit/transport/tls_psk_stream.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <openssl/ssl.h>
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
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void start();
  // Reads `length` bytes onto the end of `into`.
  void receive(Bytes into, std::size_t length, ReceiveCompletion completion);
  void send(Bytes content, SendCompletion completion);
  Bytes spareBuffer();
  void cancel();
  void endWithoutTlsClose();
  // The server handshake: the peer's first bytes must arrive within `firstRecordTimeout`, the
  // whole handshake within `timeout` of the call; `done` gets the result on the executor.
  void handshakeAsServer(Duration firstRecordTimeout, Duration timeout,
                         std::function<void(std::error_code)> done);
  std::string pskIdentity();
  std::string remoteEndpoint() const;

  // For OpenSSL's side of the buffers: takes up to `length` bytes read from the socket, and
  // keeps records to write.
  std::size_t takeInbound(std::uint8_t* into, std::size_t length);
  void keepOutbound(const std::uint8_t* data, std::size_t length);
  // The socket has read the peer's end: no more inbound bytes will come.
  bool inboundEnded() const { return peerEnded_ && inStart_ == inEnd_; }

  AsioExecutor& executor;
  std::shared_ptr<asio::ssl::context> context;
  asio::ip::tcp::socket socket;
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
  bool shuttingDown = false;
  bool closed = false;
  std::string remote;

private:
  struct PendingSend {
    Bytes content;
    SendCompletion completion;
  };
  // Messages handed to OpenSSL together, and how far they are.
  struct Writing {
    // The bytes OpenSSL takes: the one message itself, or several small ones joined.
    Bytes content;
    std::size_t offset = 0;
    std::vector<SendCompletion> completions;
  };
  // Completions of messages wholly encrypted, due once the socket has taken `end` bytes.
  struct Encrypted {
    std::uint64_t end;
    std::vector<SendCompletion> completions;
  };

  template <typename F> void post(F work) { executor.post(Task(std::move(work))); }
  void reportState(State state, std::error_code error = {});
  void fail(std::error_code error);
  void connected();
  // Runs the handshake as far as the socket allows; `handshakeDone_` gets its end.
  void driveHandshake();
  void finishHandshake(std::error_code error);
  // Everything that may move after an event: writes, the pending read, the close.
  void pump();
  void pumpWrites();
  void pumpRead();
  void pumpShutdown();
  // A message sent earlier in this task, whose write task has not run yet, counts as handed to
  // the network, as it would had its write begun at once: a close lets it finish.
  void beginScheduledWrite();
  // Hands the next plaintext to OpenSSL; false when there was none.
  bool encryptNext();
  // Writes waiting records to the socket; true once none wait. Sets `error` on a failure.
  bool flushOutbound(std::error_code& error);
  // Reads once from the socket; true when bytes (or the peer's end) arrived, false when the
  // socket has nothing yet or failed (then `error` is set).
  bool fillInbound(std::error_code& error);
  void waitReadable();
  void waitWritable();
  // Runs the pump (or the handshake) once the socket is ready; `waiting` marks the wait.
  void waitFor(asio::socket_base::wait_type type, bool Core::*waiting);
  void completeSent();
  void finishRead(std::error_code error, bool complete);
  void failWrites(std::error_code error);
  void failQueuedSends(std::error_code error);
  void closeSocket();
  // The error OpenSSL's result stands for, or none when the peer merely ended the stream
  // (`ended` then tells so).
  std::error_code sslError(int result, bool& ended);
  bool writesPending() const;
  std::size_t outboundWaiting() const { return outbound_.size() - outStart_; }

  SSL* ssl_ = nullptr;
  std::function<void(std::error_code)> handshakeDone_;
  bool waitingReadable_ = false;
  bool waitingWritable_ = false;
  bool writesScheduled_ = false;
  bool peerEnded_ = false;
  // Ended by `endWithoutTlsClose`: no TLS close follows.
  bool endedWithoutClose_ = false;
  std::error_code writeError_;

  Bytes inbound_;
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  Bytes outbound_;
  std::size_t outStart_ = 0;
  std::uint64_t encrypted_ = 0; // bytes of records kept so far
  std::uint64_t sent_ = 0;      // of those, bytes the socket has taken

  std::deque<PendingSend> queue_;
  std::optional<Writing> writing_;
  std::deque<Encrypted> encryptedSends_;
  Bytes spare_;

  // The read in progress: bytes arrive through `staging_`, so the buffer handed on is filled
  // once, never cleared first, until it holds `readLength_` bytes.
  Bytes readBuffer_;
  std::size_t readLength_ = 0;
  ReceiveCompletion readCompletion_;
  Bytes staging_;
};

} // namespace tamberlyn
