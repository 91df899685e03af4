/*
 * Runs one TLS pre-shared-key link over a non-blocking socket, with OpenSSL working on two memory
 * buffers instead of the socket itself. Ciphertext is read into the inbound buffer and decrypted
 * for one receive at a time; sends are queued, encrypted into the outbound buffer and flushed from
 * there. When the socket has nothing to give or no room, a wait is armed for that direction, and
 * its completion resumes the handshake or the pump. State, receive and send callbacks are posted,
 * not called in place. The state has no lock, so all of this must run on the link's executor.
 */
#include "kit/transport/tls_psk_stream.h"

#include "kit/runtime/log.h"
#include "kit/transport/tls_psk_stream_core.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <openssl/err.h>
#include <stdexcept>

namespace tamberlyn {

namespace {
// How long a graceful close may take (last writes, the TLS close in both directions) before the
// socket is simply closed.
constexpr auto teardownLimit = std::chrono::seconds(2);
// What one read from the socket may take.
constexpr std::size_t inboundSize = 256 * 1024;
// What the reads start with. A connection's opening is a few small messages, and a buffer of the
// full size for each new link is fresh memory the allocator may have handed back since the last:
// zeroing it faulted in pages (huge ones, where large blocks are on huge pages) while the device
// waited.
constexpr std::size_t firstInboundSize = 16 * 1024;
// Plaintext handed to OpenSSL in one call: sixteen full records. Once this much ciphertext waits
// for the socket, nothing more is encrypted until it has gone.
constexpr std::size_t writeSlice = 256 * 1024;
// Messages joined into one write, so small ones share records.
constexpr std::size_t maxBatch = 64;
// The largest plaintext one record carries.
constexpr std::size_t recordPlaintext = 16384;
// Buffers worth keeping for the next message built by the caller.
constexpr std::size_t spareWorthKeeping = 64 * 1024;

const Log& log() {
  static const Log instance("transport");
  return instance;
}

// Gives an empty text when the socket has no peer. IPv6 addresses are put in brackets so that the
// colon before the port can be told from their own.
std::string endpointText(const asio::ip::tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error)
    return {};
  const auto address = endpoint.address();
  const std::string text = address.to_string();
  return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(endpoint.port());
}

// The BIO holds a plain pointer. That works because the Core owns the SSL object, which owns the
// BIO, so the BIO goes first.
TlsPskStream::Core* coreOf(BIO* bio) {
  return static_cast<TlsPskStream::Core*>(BIO_get_data(bio));
}

// OpenSSL's view of the stream's two buffers. Writes never block (the stream bounds what it
// encrypts ahead instead); reads ask to be retried until the socket has brought more, and end
// once the peer's end has been read.
BIO_METHOD* bufferMethod() {
  // Made once, shared by all links and not freed.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tamberlyn link buffers");
    if (made == nullptr)
      throw std::bad_alloc();
    BIO_meth_set_write_ex(
        made, [](BIO* bio, const char* data, std::size_t length, std::size_t* written) -> int {
          // The whole length is taken at once, so OpenSSL never sees a short or blocked write.
          BIO_clear_retry_flags(bio);
          coreOf(bio)->keepOutbound(reinterpret_cast<const std::uint8_t*>(data), length);
          *written = length;
          return 1;
        });
    BIO_meth_set_read_ex(made,
                         [](BIO* bio, char* data, std::size_t length, std::size_t* read) -> int {
                           BIO_clear_retry_flags(bio);
                           auto* core = coreOf(bio);
                           *read = core->takeInbound(reinterpret_cast<std::uint8_t*>(data), length);
                           if (*read > 0)
                             return 1;
                           // The retry flag makes OpenSSL report SSL_ERROR_WANT_READ, which the
                           // loops below answer by reading the socket. Without it, an empty buffer
                           // would look like a failed connection.
                           if (!core->inboundEnded())
                             BIO_set_retry_read(bio);
                           return 0;
                         });
    BIO_meth_set_ctrl(made, [](BIO* bio, int command, long, void*) -> long {
      switch (command) {
      // OpenSSL flushes after its handshake messages and stops if that fails. The real flush is
      // flushOutbound, so success is reported here.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return coreOf(bio)->inboundEnded() ? 1 : 0;
      default:
        return 0;
      }
    });
    BIO_meth_set_create(made, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return made;
  }();
  return method;
}

SSL* makeSsl(asio::ssl::context& context, TlsPskStream::Core* core, bool client) {
  SSL* ssl = SSL_new(context.native_handle());
  BIO* bio = BIO_new(bufferMethod());
  // Either allocation may have failed alone; both free functions accept null, so the one that
  // succeeded is released.
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, core);
  SSL_set_bio(ssl, bio, bio); // one reference serves both directions
  // Large messages go to OpenSSL in slices, from buffers that may move between calls.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  return ssl;
}
} // namespace

// ---- Core ----

TlsPskStream::Core::Core(AsioExecutor& executorRef, std::shared_ptr<asio::ssl::context> ctx,
                         TcpOptions tcpOptions, std::string hostName, std::uint16_t portNumber)
    : executor(executorRef), context(std::move(ctx)), socket(executorRef.context()),
      timer(executorRef.context()), tcp(tcpOptions), host(std::move(hostName)), port(portNumber),
      isClient(true) {
  ssl_ = makeSsl(*context, this, true);
}

TlsPskStream::Core::Core(AsioExecutor& executorRef, std::shared_ptr<asio::ssl::context> ctx,
                         TcpOptions tcpOptions, asio::ip::tcp::socket accepted)
    : executor(executorRef), context(std::move(ctx)), socket(std::move(accepted)),
      timer(executorRef.context()), tcp(tcpOptions) {
  ssl_ = makeSsl(*context, this, false);
  // Kept as text now, because a closed socket can no longer name its peer.
  remote = endpointText(socket);
}

TlsPskStream::Core::~Core() {
  // Also frees the BIO. This runs in the destructor's body, before the buffers the BIO refers to
  // are destroyed.
  SSL_free(ssl_);
}

// Hands out what is buffered, up to `length`. With 100 bytes waiting and 5 asked for, it gives 5
// and moves the start to 5; once the other 95 are taken, both positions return to 0, so the next
// read has the whole buffer without moving anything.
std::size_t TlsPskStream::Core::takeInbound(std::uint8_t* into, std::size_t length) {
  const std::size_t n = std::min(length, inEnd_ - inStart_);
  if (n == 0)
    return 0;
  std::memcpy(into, inbound_.data() + inStart_, n);
  inStart_ += n;
  if (inStart_ == inEnd_)
    inStart_ = inEnd_ = 0;
  return n;
}

void TlsPskStream::Core::keepOutbound(const std::uint8_t* data, std::size_t length) {
  outbound_.insert(outbound_.end(), data, data + length);
  // A running total over the link's life. It is compared with `sent_` to tell which messages have
  // left, so it is not reduced when the buffer is emptied.
  encrypted_ += length;
}

void TlsPskStream::Core::reportState(State state, std::error_code error) {
  // The handler is looked up when the task runs, and a copy is called, so a handler may replace or
  // clear itself while it runs.
  post([self = shared_from_this(), state, error] {
    if (self->stateHandler) {
      auto handler = self->stateHandler;
      handler(state, error);
    }
  });
}

void TlsPskStream::Core::start() {
  if (started)
    return;
  started = true;
  // An accepted link comes here with its handshake already made by handshakeAsServer, so there is
  // only the state to report.
  if (!isClient) {
    reportState(State::ready);
    return;
  }
  reportState(State::preparing);
  // One limit covers lookup, connect and handshake; it is stopped when the handshake succeeds.
  timer.expires_after(tcp.connectionTimeout);
  // An expiry already queued when the timer is cancelled still arrives without an error, hence the
  // look at the flags as well.
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->handshaken || self->cancelled || self->closed)
      return;
    // Set before closing, because fail() turns whatever error the close causes into timed_out.
    self->timedOut = true;
    self->closeSocket(); // the pending connect or handshake completes with an error
  });
  // A numeric address needs no lookup, and a lookup costs a hop to the resolver's own thread.
  std::error_code notNumeric;
  const auto address = asio::ip::make_address(host, notNumeric);
  if (!notNumeric) {
    socket.async_connect({address, port},
                         [self = shared_from_this()](const std::error_code& connectError) {
                           if (self->cancelled || self->closed)
                             return self->fail(asio::error::operation_aborted);
                           if (connectError)
                             return self->fail(connectError);
                           self->connected();
                         });
    return;
  }
  // Held as a member so that closeSocket can cancel a lookup still running.
  resolver.emplace(executor.context());
  resolver->async_resolve(
      host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
      [self = shared_from_this()](const std::error_code& error,
                                  asio::ip::tcp::resolver::results_type results) {
        if (self->cancelled || self->closed)
          return self->fail(asio::error::operation_aborted);
        if (error)
          return self->fail(error);
        // Tries the resolved addresses in turn until one connects. connected() checks for a cancel
        // in the meantime.
        asio::async_connect(self->socket, results,
                            [self](const std::error_code& connectError, const auto&) {
                              if (connectError)
                                return self->fail(connectError);
                              self->connected();
                            });
      });
}

void TlsPskStream::Core::connected() {
  if (cancelled || closed)
    return fail(asio::error::operation_aborted);
  // A refused option is only logged; the link works without it.
  if (const auto error = applyTcpOptions(socket, tcp)) {
    log().debug("TCP option refused: {}", error.message());
  }
  remote = endpointText(socket);
  // The callback holds the Core that stores it. finishHandshake and closeSocket move it out, which
  // breaks the cycle; a path that left it in place would leak the link.
  handshakeDone_ = [self = shared_from_this()](std::error_code error) {
    if (error)
      return self->fail(error);
    if (self->cancelled || self->closed)
      return self->fail(asio::error::operation_aborted);
    self->handshaken = true;
    self->timer.cancel();
    self->reportState(State::ready);
    // Sends are accepted before the link is ready and wait in the queue. This starts them,
    // together with any handshake bytes the socket has not yet taken.
    self->pump();
  };
  std::error_code error;
  // Reads and writes are called directly in loops. On a blocking socket the first one without data
  // would stop the whole executor.
  socket.non_blocking(true, error);
  if (error)
    return finishHandshake(error);
  driveHandshake();
}

void TlsPskStream::Core::fail(std::error_code error) {
  if (timedOut)
    error = std::make_error_code(std::errc::timed_out);
  // A cancel has already been reported as a state of its own, and a failure is reported once.
  // Later errors, such as the aborted operations that follow a close, only make sure the socket is
  // shut.
  if (cancelled || failedReported) {
    closeSocket();
    return;
  }
  failedReported = true;
  closeSocket();
  failQueuedSends(error);
  reportState(State::failed, error);
}

void TlsPskStream::Core::handshakeAsServer(Duration firstRecordTimeout, Duration timeout,
                                           std::function<void(std::error_code)> done) {
  if (const auto error = applyTcpOptions(socket, tcp)) {
    log().debug("TCP option refused: {}", error.message());
  }
  // Both limits count from here. With 3 seconds for the first bytes and 10 in all, a silent peer
  // is dropped at 3, while one that speaks at 2 has until 10, not 12.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A peer that connects and stays silent is let go after the short deadline; one that has
  // started its handshake gets the whole one.
  timer.expires_after(std::min(firstRecordTimeout, timeout));
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->handshaken || self->closed)
      return;
    self->timedOut = true;
    self->closeSocket();
  });
  // Shared because both the first wait and the stored handshake callback need it. Each path
  // through the handshake reaches it, so `done` hears of success, failure and timeout alike.
  auto finish = std::make_shared<std::function<void(std::error_code)>>(
      [self = shared_from_this(), done = std::move(done)](std::error_code error) {
        self->timer.cancel();
        if (self->timedOut)
          error = std::make_error_code(std::errc::timed_out);
        if (!error && (self->closed || self->cancelled))
          error = asio::error::operation_aborted;
        if (!error)
          self->handshaken = true;
        if (error)
          self->closeSocket();
        // Called in place and before the pump, so `done` may already cancel the link; the pump
        // checks for that.
        done(error);
        if (!error)
          self->pump(); // the handshake's last records may still wait for the socket
      });
  std::error_code blocking;
  socket.non_blocking(true, blocking);
  if (blocking) {
    // Posted so that `done` does not run inside this call.
    post([finish, blocking] { (*finish)(blocking); });
    return;
  }
  // Waits for the first bytes without taking them; the ClientHello stays in the socket for
  // driveHandshake.
  socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), finish,
                                                   deadline](const std::error_code& waitError) {
    if (waitError || self->closed || self->timedOut)
      return (*finish)(waitError ? waitError : asio::error::operation_aborted);
    self->timer.expires_at(deadline); // cancels the short wait
    self->timer.async_wait([self](const std::error_code& error) {
      if (error || self->handshaken || self->closed)
        return;
      self->timedOut = true;
      self->closeSocket();
    });
    self->handshakeDone_ = [finish](std::error_code error) { (*finish)(error); };
    self->driveHandshake();
  });
}

// Steps the handshake until it ends or must wait for the socket. waitFor calls it again when the
// socket is ready, and the loop stops once the callback has been used or the socket closed.
void TlsPskStream::Core::driveHandshake() {
  while (handshakeDone_ && !closed) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by another link would
    // make a plain wait look like a failure. The other OpenSSL calls here are preceded by the same
    // step.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    std::error_code error;
    // Flushed before the result is judged: the peer needs our messages before it can answer, and a
    // failed handshake may have left an alert for it.
    const bool flushed = flushOutbound(error);
    if (error)
      return finishHandshake(error);
    if (result == 1) {
      // What is left of the last flight goes out with the first writes.
      return finishHandshake({});
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
      // Reading goes on even while output waits, since the two directions are waited for
      // separately.
      if (!flushed)
        waitWritable();
      if (fillInbound(error))
        continue;
      if (error)
        return finishHandshake(error);
      waitReadable();
      return;
    }
    bool ended = false;
    error = sslError(result, ended);
    // An orderly end leaves the error empty, which would pass for success, so during a handshake
    // it becomes eof.
    return finishHandshake(ended ? std::error_code(asio::error::eof) : error);
  }
}

void TlsPskStream::Core::finishHandshake(std::error_code error) {
  // Taken out before the call, because the callback may close the socket, and closeSocket would
  // otherwise report the handshake a second time.
  auto done = std::move(handshakeDone_);
  handshakeDone_ = nullptr;
  if (done)
    done(error);
}

std::string TlsPskStream::Core::pskIdentity() {
  if (!handshaken)
    return {};
  const char* identity = SSL_get_psk_identity(ssl_);
  return identity ? std::string(identity) : std::string();
}

std::string TlsPskStream::Core::remoteEndpoint() const {
  return remote;
}

// Sorts a failed OpenSSL call into an end of the stream (`ended` set, no error) or an error that
// is never empty. It must follow the failed call directly, before another call disturbs the error
// queue.
std::error_code TlsPskStream::Core::sslError(int result, bool& ended) {
  const int code = SSL_get_error(ssl_, result);
  const unsigned long queued = ERR_peek_error();
  ended = code == SSL_ERROR_ZERO_RETURN;
  // A peer that ends its TCP stream without a TLS close counts as ended too. OpenSSL reports this
  // in one of two ways, depending on its version, and only `peerEnded_` tells it from a real
  // fault.
  if (!ended && peerEnded_ &&
      (code == SSL_ERROR_SYSCALL ||
       (code == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)))
    ended = true;
  if (ended) {
    ERR_clear_error();
    return {};
  }
  if (code == SSL_ERROR_SSL && queued != 0) {
    ERR_clear_error();
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  }
  ERR_clear_error();
  return asio::error::connection_reset;
}

// ---- socket I/O ----

bool TlsPskStream::Core::fillInbound(std::error_code& error) {
  // True means OpenSSL should be called again, because it has new bytes or the peer's end to look
  // at. False without an error means wait for the socket; false with one means the link has
  // failed.
  if (peerEnded_)
    return false;
  if (inbound_.empty())
    inbound_.resize(firstInboundSize);
  // Moves unread bytes to the front so all free room lies behind them: 200 bytes at 100 to 300 end
  // up at 0 to 200.
  if (inStart_ > 0) {
    std::memmove(inbound_.data(), inbound_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  if (inEnd_ == inbound_.size())
    return true; // OpenSSL has more to take first
  const std::size_t n =
      socket.read_some(asio::buffer(inbound_.data() + inEnd_, inbound_.size() - inEnd_), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error.clear();
    return false;
  }
  // The end is returned as progress so that OpenSSL is called once more and finds it for itself.
  if (error == asio::error::eof) {
    error.clear();
    peerEnded_ = true;
    return true;
  }
  if (error)
    return false;
  // A read that fills the buffer makes it grow fourfold, from 16 KiB to 64 and then 256, where it
  // stays.
  inEnd_ += n;
  // The socket held at least what the reads had room for: from here on they take more at once.
  if (inEnd_ == inbound_.size() && inbound_.size() < inboundSize)
    inbound_.resize(std::min(inbound_.size() * 4, inboundSize));
  return true;
}

// True once nothing is left to write. False without an error means the socket is full, and the
// caller must wait for it to become writable.
bool TlsPskStream::Core::flushOutbound(std::error_code& error) {
  while (outboundWaiting() > 0) {
    const std::size_t n =
        socket.write_some(asio::buffer(outbound_.data() + outStart_, outboundWaiting()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error.clear();
      break;
    }
    if (error)
      return false;
    // `outStart_` is a place in the buffer and goes back to 0; `sent_` counts for the link's whole
    // life, like `encrypted_`.
    outStart_ += n;
    sent_ += n;
  }
  if (outboundWaiting() == 0) {
    outbound_.clear(); // keeps its capacity for the next records
    outStart_ = 0;
  }
  completeSent();
  return outboundWaiting() == 0;
}

void TlsPskStream::Core::waitReadable() {
  waitFor(asio::socket_base::wait_read, &Core::waitingReadable_);
}

void TlsPskStream::Core::waitWritable() {
  waitFor(asio::socket_base::wait_write, &Core::waitingWritable_);
}

void TlsPskStream::Core::waitFor(asio::socket_base::wait_type type, bool Core::*waiting) {
  // At most one wait per direction is pending, however often the loops ask for it.
  if (this->*waiting || closed)
    return;
  this->*waiting = true;
  socket.async_wait(type, [self = shared_from_this(), waiting](const std::error_code& error) {
    // Cleared before resuming, so the handshake or the pump can arm the next wait.
    self.get()->*waiting = false;
    // Other errors are not handled here: the read or write that follows meets them and reports
    // them.
    if (error == asio::error::operation_aborted || self->closed)
      return;
    if (self->handshakeDone_)
      return self->driveHandshake();
    self->pump();
  });
}

// ---- reading ----

void TlsPskStream::Core::receive(Bytes into, std::size_t length, ReceiveCompletion completion) {
  if (cancelled || closed || !handshaken || reading || length == 0) {
    const auto error = (cancelled || closed) ? asio::error::operation_aborted
                       : reading             ? asio::error::in_progress
                       : length == 0         ? asio::error::invalid_argument
                                             : asio::error::not_connected;
    // A refused receive gives the caller's buffer back untouched.
    post([completion = std::move(completion), into = std::move(into), error]() mutable {
      completion(std::move(into), false, error);
    });
    return;
  }
  reading = true;
  readBuffer_ = std::move(into);
  // The target counts what the buffer already holds: 100 bytes passed in and 50 asked for make
  // 150.
  readLength_ = readBuffer_.size() + length;
  // A buffer gathering many reads grows by doubling, not by each read's length.
  if (readBuffer_.capacity() < readLength_)
    readBuffer_.reserve(std::max(readLength_, readBuffer_.capacity() * 2));
  readCompletion_ = std::move(completion);
  // Tried at once, because the bytes may already be in our buffer or inside OpenSSL, and the
  // socket would not signal for those.
  pumpRead();
  // Reading may have brought an alert to answer.
  if (!closed && outboundWaiting() > 0 && !waitingWritable_)
    pumpWrites();
}

void TlsPskStream::Core::pumpRead() {
  while (reading && !closed) {
    if (staging_.empty())
      staging_.resize(recordPlaintext);
    // Never asks for more than the receive still lacks, so bytes of the next message stay in
    // OpenSSL. A receive of 20000 bytes asks for 16384 first and, if those come, for 3616 next.
    const std::size_t want = std::min(readLength_ - readBuffer_.size(), staging_.size());
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, staging_.data(), want, &got);
    if (result == 1) {
      // Only bytes that really came are appended, so the buffer's size tells when the receive is
      // full.
      readBuffer_.insert(readBuffer_.end(), staging_.begin(),
                         staging_.begin() + static_cast<std::ptrdiff_t>(got));
      if (readBuffer_.size() == readLength_)
        finishRead({}, false);
      continue;
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
      std::error_code error;
      if (fillInbound(error))
        continue;
      if (error)
        return finishRead(error, false);
      return waitReadable();
    }
    bool ended = false;
    const auto error = sslError(result, ended);
    // An end or an error hands over what was gathered so far, even if it is short of the target.
    finishRead(error, ended);
  }
}

void TlsPskStream::Core::finishRead(std::error_code error, bool complete) {
  if (!reading)
    return;
  reading = false;
  // After a cancel the outcome is always aborted, even if data or the peer's end came first.
  if (cancelled) {
    error = asio::error::operation_aborted;
    complete = false;
  }
  auto content = std::move(readBuffer_);
  readBuffer_ = Bytes();
  post([content = std::move(content), complete, error,
        completion = std::move(readCompletion_)]() mutable {
    completion(std::move(content), complete, error);
  });
  readCompletion_ = nullptr;
}

// ---- writing ----

void TlsPskStream::Core::send(Bytes content, SendCompletion completion) {
  if (cancelled || closed || failedReported) {
    post([completion = std::move(completion)] {
      if (completion)
        completion(asio::error::operation_aborted);
    });
    return;
  }
  if (writeError_) {
    post([completion = std::move(completion), error = writeError_] {
      if (completion)
        completion(error);
    });
    return;
  }
  const bool small = content.size() <= recordPlaintext;
  // `small` was worked out above because the content is moved away here.
  queue_.push_back(PendingSend{std::move(content), std::move(completion)});
  // The end of the handshake, the writable wait or the task already posted will pick the message
  // up.
  if (!handshaken || waitingWritable_ || writesScheduled_)
    return;
  // A small message on an idle link leaves at once, in a record of its own: nothing waits to
  // join it, and the peer most likely waits for it (a step of an exchange, an answer).
  if (small && queue_.size() == 1 && !writesPending())
    pumpWrites();
  // What follows in the same task is written from a task of its own, so the messages a caller
  // sends together (the fragments of one frame) go to OpenSSL together, filling whole records,
  // and leave in one system call.
  writesScheduled_ = true;
  post([self = shared_from_this()] {
    self->writesScheduled_ = false;
    if (!self->waitingWritable_)
      self->pumpWrites();
  });
}

// Hands the kept buffer over once. It may still hold the bytes of the message it last carried, so
// clear it before filling it.
Bytes TlsPskStream::Core::spareBuffer() {
  Bytes spare = std::move(spare_);
  spare_ = Bytes();
  return spare;
}

// Covers messages past the queue: being encrypted, encrypted, or waiting as bytes for the socket.
// Queued ones are not counted, since a cancel fails them separately.
bool TlsPskStream::Core::writesPending() const {
  return writing_.has_value() || !encryptedSends_.empty() || outboundWaiting() > 0;
}

// Encrypts part or all of one message or batch. True means there may be more to do; false means
// nothing was left to start or the write failed.
bool TlsPskStream::Core::encryptNext() {
  if (!writing_) {
    // After a cancel no new message is begun, but one already in `writing_` is carried to its end.
    if (queue_.empty() || cancelled)
      return false;
    Writing next;
    // Small messages that wait together go to OpenSSL as one buffer, so they share records; a
    // large one goes alone, uncopied.
    if (queue_.size() > 1 &&
        queue_.front().content.size() + queue_[1].content.size() <= writeSlice) {
      // Takes messages from the front while they fit together. Of three with 100 KiB each, two are
      // joined (200 KiB) and the third waits, as 300 would pass the 256 KiB limit.
      std::size_t total = 0;
      std::size_t count = 0;
      while (count < queue_.size() && count < maxBatch &&
             total + queue_[count].content.size() <= writeSlice)
        total += queue_[count++].content.size();
      next.content = std::move(spare_);
      next.content.clear();
      next.content.reserve(total);
      for (std::size_t i = 0; i < count; ++i) {
        auto& pending = queue_.front();
        next.content.insert(next.content.end(), pending.content.begin(), pending.content.end());
        next.completions.push_back(std::move(pending.completion));
        queue_.pop_front();
      }
    } else {
      next.content = std::move(queue_.front().content);
      next.completions.push_back(std::move(queue_.front().completion));
      queue_.pop_front();
    }
    writing_ = std::move(next);
  }
  Writing& current = *writing_;
  while (current.offset < current.content.size()) {
    const std::size_t length = std::min(current.content.size() - current.offset, writeSlice);
    std::size_t written = 0;
    ERR_clear_error();
    // Our BIO takes every write, so there is no result to wait and retry for: anything but 1 fails
    // the link's writes.
    if (SSL_write_ex(ssl_, current.content.data() + current.offset, length, &written) != 1) {
      bool ended = false;
      const auto error = sslError(0, ended);
      failWrites(error ? error : std::error_code(asio::error::broken_pipe));
      return false;
    }
    current.offset += written;
    // A message too large for this stays in `writing_` with its offset and goes on once the socket
    // has drained.
    if (outboundWaiting() >= writeSlice)
      break;
  }
  if (current.offset < current.content.size())
    return true;
  // Records the stream position at which the message ends. If 5000 bytes were encrypted before and
  // 1000 bytes of text become a record of 1029, it is complete when `sent_` reaches 6029.
  encryptedSends_.push_back(Encrypted{encrypted_, std::move(current.completions)});
  if (current.content.capacity() >= spareWorthKeeping &&
      current.content.capacity() > spare_.capacity()) {
    spare_ = std::move(current.content);
  }
  writing_.reset();
  return true;
}

void TlsPskStream::Core::pumpWrites() {
  while (!closed && !writeError_) {
    if (outStart_ > 0 && outboundWaiting() < writeSlice) {
      // What the socket took is dropped before more records are added behind the rest.
      outbound_.erase(outbound_.begin(),
                      outbound_.begin() + static_cast<std::ptrdiff_t>(outStart_));
      outStart_ = 0;
    }
    // Encrypts ahead until a full slice waits or nothing is left, so that one system call carries
    // many records.
    while (outboundWaiting() < writeSlice && encryptNext()) {
    }
    if (writeError_ || outboundWaiting() == 0)
      break;
    std::error_code error;
    const bool flushed = flushOutbound(error);
    if (error)
      return failWrites(error);
    if (!flushed)
      return waitWritable();
  }
  // Needed for empty messages: they add no bytes, so no flush completes them.
  completeSent();
}

void TlsPskStream::Core::completeSent() {
  std::vector<SendCompletion> due;
  // Entries are in stream order, so the first one not fully sent ends the search. Complete means
  // taken by the socket, not received by the peer.
  while (!encryptedSends_.empty() && encryptedSends_.front().end <= sent_) {
    for (auto& completion : encryptedSends_.front().completions)
      if (completion)
        due.push_back(std::move(completion));
    encryptedSends_.pop_front();
  }
  if (due.empty())
    return;
  // One completion per message, in order, on the queue.
  post([due = std::move(due)] {
    for (const auto& completion : due)
      completion({});
  });
}

void TlsPskStream::Core::failWrites(std::error_code error) {
  // The first error is kept, and send() answers later messages with it.
  if (!writeError_)
    writeError_ = error;
  std::vector<SendCompletion> failed;
  if (writing_) {
    for (auto& completion : writing_->completions)
      failed.push_back(std::move(completion));
    writing_.reset();
  }
  for (auto& sends : encryptedSends_)
    for (auto& completion : sends.completions)
      failed.push_back(std::move(completion));
  encryptedSends_.clear();
  outbound_.clear();
  outStart_ = 0;
  for (auto& completion : failed) {
    if (completion)
      post([completion = std::move(completion), error] { completion(error); });
  }
  failQueuedSends(error);
}

void TlsPskStream::Core::failQueuedSends(std::error_code error) {
  // The queue is emptied before anything is posted, so each completion is used once.
  auto pending = std::move(queue_);
  queue_.clear();
  for (auto& send : pending) {
    if (!send.completion)
      continue;
    post([completion = std::move(send.completion), error] { completion(error); });
  }
}

// ---- the pump and the close ----

void TlsPskStream::Core::pump() {
  if (closed || !handshaken)
    return;
  // Takes nothing from the socket unless a receive is pending, so an unread backlog stays with the
  // kernel and slows the peer down.
  pumpRead();
  if (!waitingWritable_)
    pumpWrites();
  if (cancelled)
    pumpShutdown();
}

// Saves a send followed by a cancel in the same task: its write was only scheduled, and the cancel
// would fail it in the queue. It must run before `cancelled` is set, since encryptNext starts
// nothing after that. One message or batch is begun; the rest are aborted.
void TlsPskStream::Core::beginScheduledWrite() {
  if (!handshaken || closed || !writesScheduled_ || writing_ || !encryptNext())
    return;
  std::error_code error;
  const bool flushed = flushOutbound(error);
  if (error)
    failWrites(error);
  else if (!flushed)
    waitWritable();
}

void TlsPskStream::Core::cancel() {
  if (cancelled)
    return;
  beginScheduledWrite();
  cancelled = true;
  // The state handler hears of the cancel before the aborted operations complete.
  reportState(State::cancelled);
  failQueuedSends(asio::error::operation_aborted);
  // Without a finished handshake there is no TLS session to close, so the socket goes at once.
  if (!handshaken) {
    closeSocket();
    return;
  }
  finishRead(asio::error::operation_aborted, false);
  // Limits the wait for a peer that does not read our last bytes or answer the close.
  timer.expires_after(teardownLimit);
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error)
      self->closeSocket();
  });
  pumpShutdown();
}

void TlsPskStream::Core::pumpShutdown() {
  if (closed || endedWithoutClose_)
    return;
  // Let the messages being written finish first, so the peer gets them whole.
  if (writesPending() && !writeError_) {
    if (!waitingWritable_)
      pumpWrites();
    // Still unsent: the writable wait brings the pump back here once the socket has room.
    if (writesPending() && !writeError_)
      return;
  }
  shuttingDown = true;
  for (;;) {
    ERR_clear_error();
    // Returns 1 when both sides have closed, 0 when only our close is written, and a negative
    // value when it must wait or has failed.
    const int result = SSL_shutdown(ssl_);
    std::error_code error;
    const bool flushed = flushOutbound(error);
    if (error)
      return closeSocket();
    if (!flushed) {
      waitWritable();
      if (result == 1)
        return; // only our close is left to write
    } else if (result == 1) {
      return closeSocket();
    }
    if (result == 0)
      continue; // our close is out; now the peer's
    // Anything but waiting for the peer's close ends the link without further exchange.
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ)
      return closeSocket();
    if (fillInbound(error))
      continue;
    if (error)
      return closeSocket();
    return waitReadable();
  }
}

void TlsPskStream::Core::endWithoutTlsClose() {
  if (cancelled)
    return;
  beginScheduledWrite();
  cancelled = true;
  // Makes pumpShutdown return at once, so the pump does not send a TLS close after all.
  endedWithoutClose_ = true;
  reportState(State::cancelled);
  failQueuedSends(asio::error::operation_aborted);
  std::error_code ignored;
  // The peer sees the TCP stream end with no TLS close before it. Our reading side stays open
  // until the timer closes the socket.
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  timer.expires_after(teardownLimit);
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error)
      self->closeSocket();
  });
}

void TlsPskStream::Core::closeSocket() {
  if (closed)
    return;
  // Set first, so that the steps below and tasks still queued find the link closed. The SSL object
  // stays until the destructor, because a loop further up the stack may still be using it.
  closed = true;
  timer.cancel();
  if (resolver)
    resolver->cancel();
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
  // The socket waits return without a word once `closed` is set, so a handshake still running has
  // to be answered here.
  if (handshakeDone_) {
    auto done = std::move(handshakeDone_);
    handshakeDone_ = nullptr;
    post([done = std::move(done)] { done(asio::error::operation_aborted); });
  }
  finishRead(asio::error::operation_aborted, false);
  if (writesPending())
    failWrites(asio::error::operation_aborted);
}

// ---- TlsPskStream ----

std::shared_ptr<TlsPskStream> TlsPskStream::connect(AsioExecutor& executor, std::string host,
                                                    std::uint16_t port,
                                                    TransportParameters parameters) {
  // Checked here because the callback offering the key could only fail the handshake later.
  // Nothing touches the network until start().
  if (parameters.tls.keys.empty())
    throw std::invalid_argument("a client needs one key to offer");
  auto context = makeTlsPskContext(parameters.tls, TlsRole::client);
  return std::make_shared<TlsPskStream>(
      std::make_shared<Core>(executor, std::move(context), parameters.tcp, std::move(host), port));
}

TlsPskStream::TlsPskStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}

TlsPskStream::~TlsPskStream() {
  // Dropping the stream ends the link; the inner state finishes the close on the queue.
  if (core_->executor.isCurrent()) {
    core_->cancel();
  } else {
    // The task holds the Core, not this object, which is gone by the time it runs.
    core_->executor.post([core = core_] { core->cancel(); });
  }
}

void TlsPskStream::setStateHandler(StateHandler handler) {
  core_->stateHandler = std::move(handler);
}
void TlsPskStream::start() {
  core_->start();
}
void TlsPskStream::receive(std::size_t length, ReceiveCompletion completion) {
  // Starts from an empty buffer; receiveAppending adds behind what its buffer already holds, and
  // its completion gets the whole.
  core_->receive(Bytes(), length, std::move(completion));
}
void TlsPskStream::receiveAppending(Bytes buffer, std::size_t length,
                                    ReceiveCompletion completion) {
  core_->receive(std::move(buffer), length, std::move(completion));
}
void TlsPskStream::send(Bytes content, SendCompletion completion) {
  core_->send(std::move(content), std::move(completion));
}
Bytes TlsPskStream::spareBuffer() {
  return core_->spareBuffer();
}
void TlsPskStream::cancel() {
  core_->cancel();
}
Executor& TlsPskStream::executor() {
  return core_->executor;
}
std::string TlsPskStream::pskIdentity() const {
  return core_->pskIdentity();
}
std::string TlsPskStream::remoteEndpoint() const {
  return core_->remoteEndpoint();
}
void TlsPskStream::endWithoutTlsClose() {
  core_->endWithoutTlsClose();
}

} // namespace tamberlyn
