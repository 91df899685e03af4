#include "kit/transport/tls_psk_acceptor.h"

#include "kit/runtime/log.h"
#include "kit/transport/close_on_exec.h"
#include "kit/transport/tls_psk_stream_core.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <set>

namespace tamberlyn {

namespace {
// A failing accept (out of descriptors, for one) is retried after this pause.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

const Log& log() {
  static const Log instance("transport");
  return instance;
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
  std::set<std::shared_ptr<TlsPskStream::Core>> handshaking;
  bool accepting = false;
  bool cancelled = false;
  std::uint16_t boundPort = 0;
};

std::shared_ptr<TlsPskAcceptor>
TlsPskAcceptor::create(AsioExecutor& executor, TransportParameters parameters, Options options) {
  return std::shared_ptr<TlsPskAcceptor>(
      new TlsPskAcceptor(executor, std::move(parameters), std::move(options)));
}

TlsPskAcceptor::TlsPskAcceptor(AsioExecutor& executor, TransportParameters parameters,
                               Options options)
    : impl_(std::make_shared<Impl>(executor, std::move(parameters), std::move(options))) {
  impl_->context = makeTlsPskContext(impl_->parameters.tls, TlsRole::server);
}

TlsPskAcceptor::~TlsPskAcceptor() {
  auto impl = impl_;
  auto stop = [impl] {
    impl->cancelled = true;
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retryTimer.cancel();
    for (const auto& core : impl->handshaking)
      core->cancel();
    impl->handshaking.clear();
  };
  if (impl->executor.isCurrent()) {
    stop();
  } else {
    impl->executor.post(std::move(stop));
  }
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
  setCloseOnExec(impl.acceptor.native_handle());
  if (address.is_v6() && address.is_unspecified()) {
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
  impl.boundPort = impl.acceptor.local_endpoint(error).port();
  accept();
  return {};
}

void TlsPskAcceptor::cancel() {
  impl_->cancelled = true;
  std::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->retryTimer.cancel();
  auto pending = std::move(impl_->handshaking);
  impl_->handshaking.clear();
  for (const auto& core : pending)
    core->cancel();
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
  if (impl.handshaking.size() >= impl.options.maxPendingHandshakes)
    return;
  impl.accepting = true;
  impl.acceptor.async_accept([weak = weak_from_this(), impl = impl_](const std::error_code& error,
                                                                     asio::ip::tcp::socket socket) {
    impl->accepting = false;
    auto self = weak.lock();
    if (!self || impl->cancelled)
      return;
    if (error) {
      log().error("accepting a connection failed: {}", logPublic(error.message()));
      impl->retryTimer.expires_after(acceptRetryDelay);
      impl->retryTimer.async_wait([weak](const std::error_code& waitError) {
        if (waitError)
          return;
        if (auto alive = weak.lock())
          alive->accept();
      });
      return;
    }
    auto core = std::make_shared<TlsPskStream::Core>(impl->executor, impl->context,
                                                     impl->parameters.tcp, std::move(socket));
    self->handshake(std::move(core));
    self->accept();
  });
}

void TlsPskAcceptor::handshake(std::shared_ptr<TlsPskStream::Core> core) {
  impl_->handshaking.insert(core);
  core->handshakeAsServer(impl_->options.handshakeTimeout,
                          [weak = weak_from_this(), impl = impl_, core](std::error_code error) {
                            const bool wasPending = impl->handshaking.erase(core) > 0;
                            auto self = weak.lock();
                            if (!self || impl->cancelled || !wasPending)
                              return;
                            detail::CurrentExecutorScope scope(&impl->executor);
                            if (error) {
                              log().debug("TLS handshake from {} failed: {}",
                                          core->remoteEndpoint(), logPublic(error.message()));
                              if (self->onHandshakeFailed)
                                self->onHandshakeFailed(error);
                            } else if (self->onConnection) {
                              self->onConnection(std::make_shared<TlsPskStream>(core));
                            } else {
                              core->cancel();
                            }
                            self->accept(); // a handshake slot is free again
                          });
}

} // namespace tamberlyn
