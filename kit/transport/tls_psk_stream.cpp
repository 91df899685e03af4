#include "kit/transport/tls_psk_stream.h"

#include "kit/runtime/log.h"
#include "kit/transport/tls_psk_stream_core.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <stdexcept>

namespace tamberlyn {

namespace {
// How long a graceful close may take (last writes, the TLS close in both directions) before the
// socket is simply closed.
constexpr auto teardownLimit = std::chrono::seconds(2);
// Messages, and bytes, handed to the TLS layer in one write.
constexpr std::size_t maxBatch = 64;
constexpr std::size_t maxBatchBytes = 64 * 1024;

const Log& log() {
  static const Log instance("transport");
  return instance;
}

std::string endpointText(const asio::ip::tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error)
    return {};
  const auto address = endpoint.address();
  const std::string text = address.to_string();
  return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(endpoint.port());
}

bool endsStream(const std::error_code& error) {
  // The peer's TLS close arrives as eof; a TCP end without it as a truncated stream. Either way
  // the peer is gone and nothing more will arrive.
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}
} // namespace

// ---- Core ----

TlsPskStream::Core::Core(AsioExecutor& executorRef, std::shared_ptr<asio::ssl::context> ctx,
                         TcpOptions tcpOptions, std::string hostName, std::uint16_t portNumber)
    : executor(executorRef), context(std::move(ctx)), stream(executorRef.context(), *context),
      timer(executorRef.context()), tcp(tcpOptions), host(std::move(hostName)), port(portNumber),
      isClient(true) {}

TlsPskStream::Core::Core(AsioExecutor& executorRef, std::shared_ptr<asio::ssl::context> ctx,
                         TcpOptions tcpOptions, asio::ip::tcp::socket socket)
    : executor(executorRef), context(std::move(ctx)), stream(std::move(socket), *context),
      timer(executorRef.context()), tcp(tcpOptions) {
  remote = endpointText(stream.next_layer());
}

void TlsPskStream::Core::post(std::function<void()> work) {
  executor.post([work = std::move(work)] { work(); });
}

void TlsPskStream::Core::reportState(State state, std::error_code error) {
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
  if (!isClient) {
    reportState(State::ready);
    return;
  }
  reportState(State::preparing);
  timer.expires_after(tcp.connectionTimeout);
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->handshaken || self->cancelled || self->closed)
      return;
    self->timedOut = true;
    self->closeSocket(); // the pending connect or handshake completes with an error
  });
  // A numeric address needs no lookup, and a lookup costs a hop to the resolver's own thread.
  std::error_code notNumeric;
  const auto address = asio::ip::make_address(host, notNumeric);
  if (!notNumeric) {
    stream.next_layer().async_connect(
        {address, port}, [self = shared_from_this()](const std::error_code& connectError) {
          if (self->cancelled || self->closed)
            return self->fail(asio::error::operation_aborted);
          if (connectError)
            return self->fail(connectError);
          self->connected();
        });
    return;
  }
  resolver.emplace(executor.context());
  resolver->async_resolve(
      host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
      [self = shared_from_this()](const std::error_code& error,
                                  asio::ip::tcp::resolver::results_type results) {
        if (self->cancelled || self->closed)
          return self->fail(asio::error::operation_aborted);
        if (error)
          return self->fail(error);
        asio::async_connect(self->stream.next_layer(), results,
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
  if (const auto error = applyTcpOptions(stream.next_layer(), tcp)) {
    log().debug("TCP option refused: {}", error.message());
  }
  remote = endpointText(stream.next_layer());
  stream.async_handshake(asio::ssl::stream_base::client,
                         [self = shared_from_this()](const std::error_code& error) {
                           if (error)
                             return self->fail(error);
                           if (self->cancelled || self->closed) {
                             return self->fail(asio::error::operation_aborted);
                           }
                           self->handshaken = true;
                           self->timer.cancel();
                           self->reportState(State::ready);
                           self->writeNext();
                         });
}

void TlsPskStream::Core::fail(std::error_code error) {
  if (timedOut)
    error = std::make_error_code(std::errc::timed_out);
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
  if (const auto error = applyTcpOptions(stream.next_layer(), tcp)) {
    log().debug("TCP option refused: {}", error.message());
  }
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
        done(error);
      });
  stream.next_layer().async_wait(
      asio::socket_base::wait_read,
      [self = shared_from_this(), finish, deadline](const std::error_code& waitError) {
        if (waitError || self->closed || self->timedOut)
          return (*finish)(waitError ? waitError : asio::error::operation_aborted);
        self->timer.expires_at(deadline); // cancels the short wait
        self->timer.async_wait([self](const std::error_code& error) {
          if (error || self->handshaken || self->closed)
            return;
          self->timedOut = true;
          self->closeSocket();
        });
        self->stream.async_handshake(asio::ssl::stream_base::server,
                                     [finish](std::error_code error) { (*finish)(error); });
      });
}

std::string TlsPskStream::Core::pskIdentity() {
  if (!handshaken)
    return {};
  const char* identity = SSL_get_psk_identity(stream.native_handle());
  return identity ? std::string(identity) : std::string();
}

std::string TlsPskStream::Core::remoteEndpoint() const {
  return remote;
}

void TlsPskStream::Core::receive(std::size_t length, ReceiveCompletion completion) {
  if (cancelled || closed || !handshaken || reading || length == 0) {
    const auto error = (cancelled || closed) ? asio::error::operation_aborted
                       : reading             ? asio::error::in_progress
                       : length == 0         ? asio::error::invalid_argument
                                             : asio::error::not_connected;
    post([completion = std::move(completion), error] { completion({}, false, error); });
    return;
  }
  reading = true;
  auto buffer = std::make_shared<Bytes>(length);
  asio::async_read(stream, asio::buffer(*buffer),
                   [self = shared_from_this(), buffer, completion = std::move(completion)](
                       std::error_code error, std::size_t transferred) mutable {
                     self->reading = false;
                     buffer->resize(transferred);
                     bool complete = false;
                     if (self->cancelled) {
                       error = asio::error::operation_aborted;
                     } else if (error && endsStream(error)) {
                       complete = true;
                       error.clear();
                     }
                     self->post([buffer, complete, error, completion = std::move(completion)] {
                       completion(std::move(*buffer), complete, error);
                     });
                     if (self->cancelled)
                       self->beginShutdown();
                   });
}

void TlsPskStream::Core::send(Bytes content, SendCompletion completion) {
  if (cancelled || closed || failedReported) {
    post([completion = std::move(completion)] {
      if (completion)
        completion(asio::error::operation_aborted);
    });
    return;
  }
  queue_.push_back(PendingSend{std::move(content), std::move(completion)});
  if (handshaken)
    writeNext();
}

void TlsPskStream::Core::writeNext() {
  if (writing || queue_.empty() || closed)
    return;
  writing = true;
  inFlight_.clear();
  // Small messages that wait together go out as one buffer, so they share TLS records and
  // system calls; a large one goes alone, uncopied, and its completion is not held back by the
  // messages behind it.
  std::size_t batchBytes = 0;
  while (!queue_.empty() && inFlight_.size() < maxBatch) {
    const std::size_t next = queue_.front().content.size();
    if (!inFlight_.empty() && batchBytes + next > maxBatchBytes)
      break;
    batchBytes += next;
    inFlight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (inFlight_.size() > 1) {
    writeBuffer_.clear();
    writeBuffer_.reserve(batchBytes);
    for (const auto& pending : inFlight_) {
      writeBuffer_.insert(writeBuffer_.end(), pending.content.begin(), pending.content.end());
    }
  }
  const Bytes& data = inFlight_.size() > 1 ? writeBuffer_ : inFlight_.front().content;
  asio::async_write(
      stream, asio::buffer(data),
      [self = shared_from_this()](const std::error_code& error, std::size_t) {
        self->writing = false;
        auto done = std::move(self->inFlight_);
        self->inFlight_.clear();
        // One completion per message, in order, on the queue.
        for (auto& sent : done) {
          if (!sent.completion)
            continue;
          self->post([completion = std::move(sent.completion), error] { completion(error); });
        }
        if (error) {
          self->failQueuedSends(error);
        } else if (!self->cancelled) {
          self->writeNext();
        }
        if (self->cancelled)
          self->beginShutdown();
      });
}

void TlsPskStream::Core::failQueuedSends(std::error_code error) {
  auto pending = std::move(queue_);
  queue_.clear();
  for (auto& send : pending) {
    if (!send.completion)
      continue;
    post([completion = std::move(send.completion), error] { completion(error); });
  }
}

void TlsPskStream::Core::cancel() {
  if (cancelled)
    return;
  cancelled = true;
  // The state handler hears of the cancel before the aborted operations complete.
  reportState(State::cancelled);
  failQueuedSends(asio::error::operation_aborted);
  if (!handshaken) {
    closeSocket();
    return;
  }
  timer.expires_after(teardownLimit);
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error)
      self->closeSocket();
  });
  beginShutdown();
}

void TlsPskStream::Core::beginShutdown() {
  if (closed || shuttingDown)
    return;
  // Let the message being written finish first, so the peer gets it whole.
  if (writing)
    return;
  if (reading) {
    // The read completes with an error and comes back here.
    std::error_code ignored;
    stream.next_layer().cancel(ignored);
    return;
  }
  shuttingDown = true;
  stream.async_shutdown(
      [self = shared_from_this()](const std::error_code&) { self->closeSocket(); });
}

void TlsPskStream::Core::endWithoutTlsClose() {
  if (cancelled)
    return;
  cancelled = true;
  reportState(State::cancelled);
  failQueuedSends(asio::error::operation_aborted);
  std::error_code ignored;
  stream.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
  timer.expires_after(teardownLimit);
  timer.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error)
      self->closeSocket();
  });
}

void TlsPskStream::Core::closeSocket() {
  if (closed)
    return;
  closed = true;
  timer.cancel();
  if (resolver)
    resolver->cancel();
  std::error_code ignored;
  stream.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  stream.next_layer().close(ignored);
}

// ---- TlsPskStream ----

std::shared_ptr<TlsPskStream> TlsPskStream::connect(AsioExecutor& executor, std::string host,
                                                    std::uint16_t port,
                                                    TransportParameters parameters) {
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
  core_->receive(length, std::move(completion));
}
void TlsPskStream::send(Bytes content, SendCompletion completion) {
  core_->send(std::move(content), std::move(completion));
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
