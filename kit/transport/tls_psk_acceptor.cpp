/*
 * Listens on a TCP port, runs the server side of a TLS handshake on each accepted socket and hands
 * the finished streams to the owner. start() binds and arms the first accept; each accepted socket
 * goes to handshake(), after which accept() arms itself again. Handshakes in progress sit in one
 * list, oldest first, and an entry's presence there decides whether its completion is reported.
 * Asynchronous handlers share ownership of the state in Impl but hold the acceptor weakly, so a
 * late completion finds valid state and does nothing once the acceptor is gone.
 */
#include "kit/transport/tls_psk_acceptor.h"

#include "kit/runtime/log.h"
#include "kit/transport/close_on_exec.h"
#include "kit/transport/tls_psk_stream_core.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <list>

namespace tamberlyn {

namespace {
// A failing accept (out of descriptors, for one) is retried after this pause.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

const Log& log() {
  static const Log instance("transport");
  return instance;
}

// The peer's address, IPv4 in its own form also when it came through a dual-stack socket.
std::string sourceOf(const asio::ip::tcp::socket& socket) {
  // A peer that has already disconnected has no remote address; the empty result then serves as
  // its source, so such connections are counted together.
  std::error_code error;
  auto address = socket.remote_endpoint(error).address();
  if (error)
    return {};
  // Without this step one IPv4 peer could appear under two spellings, and the limit per source
  // compares the text.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}
} // namespace

struct TlsPskAcceptor::Impl {
  Impl(AsioExecutor& executorRef, TransportParameters params, Options opts)
      : executor(executorRef), parameters(std::move(params)), options(std::move(opts)),
        acceptor(executorRef.context()), retryTimer(executorRef.context()) {}

  AsioExecutor& executor;
  TransportParameters parameters;
  Options options;
  std::shared_ptr<asio::ssl::context> context;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  struct Pending {
    std::shared_ptr<TlsPskStream::Core> core;
    std::string source;
  };
  // Oldest first.
  std::list<Pending> handshaking;
  // True while an accept is outstanding, so accept() can be called again without arming a second
  // one.
  bool accepting = false;
  bool cancelled = false;
  // Zero until start() has bound the socket.
  std::uint16_t boundPort = 0;
};

namespace {
// Ends a pending handshake to make room for a newer one.
void giveWay(TlsPskAcceptor& self, TlsPskAcceptor::Impl& impl,
             std::list<TlsPskAcceptor::Impl::Pending>::iterator oldest) {
  // The search for an entry finds nothing when the limit per source is zero and that source has no
  // handshake pending.
  if (oldest == impl.handshaking.end())
    return;
  auto core = std::move(oldest->core);
  // Erased before the cancel, so the core's own completion no longer finds itself in the list and
  // stays silent; the failure is reported once, below.
  impl.handshaking.erase(oldest);
  log().debug("TLS handshake from {} gave way to a newer connection", core->remoteEndpoint());
  core->cancel();
  if (self.onHandshakeFailed)
    self.onHandshakeFailed(std::make_error_code(std::errc::connection_aborted));
}

// Closes the listening socket and abandons the handshakes still running, on the acceptor's own
// queue: its owner may let go of it from another thread (the host's controller ends on the main
// queue), and the pending list and sockets are the network queue's alone. Until the stop has
// run there, a finishing handshake may still be handed on, as it would have been a moment
// earlier.
void stopOnQueue(const std::shared_ptr<TlsPskAcceptor::Impl>& impl) {
  // Capturing the shared state lets a posted stop run even after the acceptor has been destroyed.
  auto stop = [impl] {
    // Set before the close, because the outstanding accept then completes with an error, and its
    // handler must return instead of scheduling a retry.
    impl->cancelled = true;
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retryTimer.cancel();
    // Taken out first: a cancelled handshake finds itself no longer pending and reports nothing.
    auto pending = std::move(impl->handshaking);
    impl->handshaking.clear();
    for (const auto& entry : pending)
      entry.core->cancel();
  };
  if (impl->executor.isCurrent()) {
    stop();
  } else {
    impl->executor.post(std::move(stop));
  }
}
} // namespace

std::shared_ptr<TlsPskAcceptor>
TlsPskAcceptor::create(AsioExecutor& executor, TransportParameters parameters, Options options) {
  return std::shared_ptr<TlsPskAcceptor>(
      new TlsPskAcceptor(executor, std::move(parameters), std::move(options)));
}

TlsPskAcceptor::TlsPskAcceptor(AsioExecutor& executor, TransportParameters parameters,
                               Options options)
    : impl_(std::make_shared<Impl>(executor, std::move(parameters), std::move(options))) {
  // Each core receives this same context, so updateKeys() changes the keys inside it and does not
  // create another.
  impl_->context = makeTlsPskContext(impl_->parameters.tls, TlsRole::server);
}

TlsPskAcceptor::~TlsPskAcceptor() {
  stopOnQueue(impl_);
}

std::error_code TlsPskAcceptor::start() {
  Impl& impl = *impl_;
  std::error_code error;
  const auto address = asio::ip::make_address(impl.options.address, error);
  if (error)
    return error;
  const asio::ip::tcp::endpoint endpoint(address, impl.options.port);
  impl.acceptor.open(endpoint.protocol(), error);
  if (error)
    return error;
  // Keeps a program launched by this process from inheriting the listening socket and holding the
  // port open.
  setCloseOnExec(impl.acceptor.native_handle());
  if (address.is_v6() && address.is_unspecified()) {
    // This has to come before bind(), after which the option can no longer be changed. A refusal
    // is not fatal, so the error is cleared.
    impl.acceptor.set_option(asio::ip::v6_only(false), error); // IPv4 too, where the host has it
    error.clear();
  }
  if (impl.options.reuseAddress) {
    impl.acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (error)
      return error;
  }
  impl.acceptor.bind(endpoint, error);
  if (!error)
    impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    impl.acceptor.close(ignored);
    return error;
  }
  // Read back from the socket because a configured port of 0 lets the system choose one.
  impl.boundPort = impl.acceptor.local_endpoint(error).port();
  accept();
  return {};
}

void TlsPskAcceptor::cancel() {
  stopOnQueue(impl_);
}

void TlsPskAcceptor::updateKeys(std::vector<PreSharedKey> keys) {
  // Copied here first, since the next line moves the list away.
  impl_->parameters.tls.keys = keys;
  replaceTlsPskKeys(*impl_->context, std::move(keys));
}

std::uint16_t TlsPskAcceptor::port() const {
  return impl_->boundPort;
}

std::size_t TlsPskAcceptor::pendingHandshakes() const {
  return impl_->handshaking.size();
}

void TlsPskAcceptor::accept() {
  Impl& impl = *impl_;
  if (impl.cancelled || impl.accepting || !impl.acceptor.is_open())
    return;
  impl.accepting = true;
  impl.acceptor.async_accept([weak = weak_from_this(), impl = impl_](const std::error_code& error,
                                                                     asio::ip::tcp::socket socket) {
    // Cleared before anything else; left set, it would make every later accept() return at once
    // and the listener would take no more connections.
    impl->accepting = false;
    auto self = weak.lock();
    if (!self || impl->cancelled)
      return;
    if (error) {
      log().error("accepting a connection failed: {}", logPublic(error.message()));
      // Trying again at once would loop without a pause while the cause lasts, so accepting
      // resumes only after the delay.
      impl->retryTimer.expires_after(acceptRetryDelay);
      impl->retryTimer.async_wait([weak](const std::error_code& waitError) {
        // A cancelled timer arrives here with an error, which is how a stop ends the retry.
        if (waitError)
          return;
        if (auto alive = weak.lock())
          alive->accept();
      });
      return;
    }
    std::string source = sourceOf(socket);
    auto core = std::make_shared<TlsPskStream::Core>(impl->executor, impl->context,
                                                     impl->parameters.tcp, std::move(socket));
    self->handshake(std::move(core), std::move(source));
    self->accept();
  });
}

void TlsPskAcceptor::handshake(std::shared_ptr<TlsPskStream::Core> core, std::string source) {
  Impl& impl = *impl_;
  const auto fromSource = [&source](const Impl::Pending& pending) {
    return pending.source == source;
  };
  // Room is made before the newcomer starts: first within its own address, then overall.
  if (static_cast<std::size_t>(std::count_if(impl.handshaking.begin(), impl.handshaking.end(),
                                             fromSource)) >= impl.options.maxPendingPerSource) {
    // The list is oldest first, so the first match is that source's oldest handshake. With a limit
    // of 2, a third connection from one address ends the first, and the count is 2 again once the
    // newcomer is added.
    giveWay(*this, impl,
            std::find_if(impl.handshaking.begin(), impl.handshaking.end(), fromSource));
  }
  // The size is read after the step above: with a total limit of 8 reached, a source that just
  // gave up its own entry leaves 7, and no other source loses one.
  if (impl.handshaking.size() >= impl.options.maxPendingHandshakes && !impl.handshaking.empty())
    giveWay(*this, impl, impl.handshaking.begin());
  // A limit of zero admits nothing; making room cannot achieve that, as the newcomer would still
  // be added to the list.
  if (impl.options.maxPendingPerSource == 0 || impl.options.maxPendingHandshakes == 0) {
    core->cancel();
    return;
  }
  // Added before the handshake starts, because the completion looks the core up here. The source
  // is moved away, so fromSource must not be used after this line.
  impl.handshaking.push_back({core, std::move(source)});
  core->handshakeAsServer(
      impl.options.firstRecordTimeout, impl.options.handshakeTimeout,
      [weak = weak_from_this(), impl = impl_, core](std::error_code error) {
        const auto found =
            std::find_if(impl->handshaking.begin(), impl->handshaking.end(),
                         [&core](const Impl::Pending& pending) { return pending.core == core; });
        const bool wasPending = found != impl->handshaking.end();
        if (wasPending)
          impl->handshaking.erase(found);
        auto self = weak.lock();
        // An entry no longer in the list was pushed out, and so already reported, or was taken out
        // by a stop, which reports nothing.
        if (!self || impl->cancelled || !wasPending)
          return;
        detail::CurrentExecutorScope scope(&impl->executor);
        if (error) {
          log().debug("TLS handshake from {} failed: {}", core->remoteEndpoint(),
                      logPublic(error.message()));
          if (self->onHandshakeFailed)
            self->onHandshakeFailed(error);
        } else if (self->onConnection) {
          self->onConnection(std::make_shared<TlsPskStream>(core));
        } else {
          // With no handler to take the stream, the connection is ended rather than left open
          // without an owner.
          core->cancel();
        }
      });
}

} // namespace tamberlyn
