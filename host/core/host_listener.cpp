/*
 * Keeps one listening socket behind a backend interface and decides when to open it, change its
 * keys, advertise it or try again. Keys enter through `update`, which hops to the queue and calls
 * `restart`; that either hands them to a bound listener or arms a delayed `start`. The backend's
 * later state report comes back through `stateChanged`, which publishes the service or arms a
 * retry. Two counters sort out late callbacks: the generation marks the latest restart or stop,
 * the serial the latest drop.
 */
#include "host/core/host_listener.h"

#include "kit/protocol/protocol_records.h"
#include "kit/runtime/log.h"
#include "kit/security/host_tag.h"
#include "kit/transport/tamberlyn_transport.h"

#include <charconv>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("listener");
  return instance;
}

// The longest 64-bit value takes 20 characters with its sign, so the buffer always suffices.
// `to_chars` writes no terminator, hence the explicit end pointer.
std::string decimal(std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

class TlsListening final : public DeviceListenerBackend::Listening {
public:
  explicit TlsListening(std::shared_ptr<TlsPskAcceptor> acceptor)
      : acceptor_(std::move(acceptor)) {}
  ~TlsListening() override { cancel(); }
  // May run off the network queue (the controller's end drops its listener on the main queue):
  // the acceptor stops on its own queue, and hands on nothing once it has; a connection that
  // finishes before that is refused by the listener's own check.
  void cancel() override {
    // `dropListener` cancels and then destroys this object, so the acceptor gets this call twice
    // and must accept that.
    if (acceptor_)
      acceptor_->cancel();
    cancelled_ = true;
  }
  std::uint16_t port() const override { return acceptor_->port(); }
  void updateKeys(std::vector<PreSharedKey> keys) override {
    if (!cancelled_)
      acceptor_->updateKeys(std::move(keys));
  }

private:
  std::shared_ptr<TlsPskAcceptor> acceptor_;
  bool cancelled_ = false;
};

} // namespace

// --- TLS backend ---

TlsDeviceListenerBackend::TlsDeviceListenerBackend(AsioExecutor& queue,
                                                   TlsPskAcceptor::Options options)
    : queue_(queue), options_(std::move(options)) {}

std::unique_ptr<DeviceListenerBackend::Listening>
TlsDeviceListenerBackend::listen(std::vector<PreSharedKey> keys, std::uint16_t port,
                                 Handlers handlers) {
  auto options = options_;
  options.port = port;
  auto acceptor =
      TlsPskAcceptor::create(queue_, TamberlynTransport::parameters(std::move(keys)), options);
  acceptor->onConnection = [onConnection =
                                handlers.onConnection](std::shared_ptr<TlsPskStream> stream) {
    if (onConnection)
      onConnection(std::move(stream));
  };
  acceptor->onHandshakeFailed = [](std::error_code error) {
    log().info("a connection failed its TLS handshake: {}", logPublic(error.message()));
  };
  // A start error is not thrown: the caller still gets its object, and the error arrives as
  // `failed`, which leads to a retry. An exception from `create` goes to the caller instead.
  const std::error_code error = acceptor->start();
  auto listening = std::make_unique<TlsListening>(acceptor);
  // The state is reported from a later task, as a platform listener would.
  queue_.post([onState = std::move(handlers.onState), error] {
    if (onState)
      onState(error ? State::failed : State::ready, error);
  });
  return listening;
}

// --- HostListener ---

std::shared_ptr<HostListener> HostListener::create(std::shared_ptr<Executor> queue,
                                                   HostIdentity identity, std::uint16_t port,
                                                   std::shared_ptr<DeviceListenerBackend> backend,
                                                   std::shared_ptr<Advertiser> advertiser) {
  return std::shared_ptr<HostListener>(new HostListener(std::move(queue), std::move(identity), port,
                                                        std::move(backend), std::move(advertiser)));
}

HostListener::HostListener(std::shared_ptr<Executor> queue, HostIdentity identity,
                           std::uint16_t port, std::shared_ptr<DeviceListenerBackend> backend,
                           std::shared_ptr<Advertiser> advertiser)
    : queue_(std::move(queue)), identity_(std::move(identity)), port_(port),
      backend_(std::move(backend)), advertiser_(std::move(advertiser)) {}

HostListener::~HostListener() {
  if (listening_)
    listening_->cancel();
}

void HostListener::update(std::vector<PreSharedKey> keys) {
  queue_->post([weak = weak_from_this(), keys = std::move(keys)]() mutable {
    if (auto self = weak.lock())
      self->restart(std::move(keys));
  });
}

void HostListener::restart(std::vector<PreSharedKey> keys) {
  // Raising the generation makes delayed starts and state reports of earlier rounds give up.
  const std::int64_t generation = ++generation_;
  pendingStart_.cancel();
  // A listener that has not reported ready has no bound port yet, so it is dropped and started
  // afresh below.
  if (listening_ && boundPort_) {
    // A running listener takes the new keys in place: closing its socket would refuse devices
    // connecting at this moment and cut their handshakes.
    listening_->updateKeys(keys);
    openKeys_ = std::move(keys);
    const std::string tag = HostTag::tagToday(identity_.id, queue_->clock());
    if (tag != advertisedTag_) {
      advertisedTag_ = tag;
      // The old handle must go first, because `publish` does nothing while one is held.
      advertisementHandle_.reset();
      publish();
    }
    return;
  }
  dropListener();
  // Each restart replaces the pending start, so a burst opens one socket with the last keys: calls
  // at 0, 100 and 200 ms lead to a single start at about 500 ms.
  pendingStart_ = queue_->after(
      restartDelay, [weak = weak_from_this(), keys = std::move(keys), generation]() mutable {
        auto self = weak.lock();
        if (self && self->generation_ == generation)
          self->start(std::move(keys), 0, generation);
      });
}

// The tag timer stays armed but does nothing without a listener; a later `restart` can start
// listening again.
void HostListener::stop() {
  ++generation_;
  pendingStart_.cancel();
  dropListener();
}

void HostListener::dropListener() {
  // The serial moves before the cancel, so a connection handed over while the socket is closing is
  // already refused.
  ++listenerSerial_;
  advertisementHandle_.reset();
  boundPort_.reset();
  if (listening_) {
    listening_->cancel();
    listening_.reset();
  }
}

ServiceAdvertisement HostListener::advertisement(const std::string& tag, std::uint16_t port) const {
  return ServiceAdvertisement{
      identity_.name,
      std::string(TamberlynProtocol::bonjourServiceType),
      port,
      {{"t", tag}, {"v", decimal(TamberlynProtocol::version)}, {"m", identity_.model}}};
}

void HostListener::start(std::vector<PreSharedKey> keys, int attempt, std::int64_t generation) {
  // Kept so that the tag timer can submit the same keys again.
  openKeys_ = keys;
  advertisedTag_ = HostTag::tagToday(identity_.id, queue_->clock());
  startTagTimer();
  // A retry takes the place of a listener still waiting on its port.
  dropListener();

  DeviceListenerBackend::Handlers handlers;
  std::weak_ptr<HostListener> weak = weak_from_this();
  // Read after the drop above, which raises it; an earlier reading would make the new listener
  // refuse every connection.
  const std::int64_t serial = listenerSerial_;
  handlers.onConnection = [weak, serial](std::shared_ptr<StreamConnection> connection) {
    auto self = weak.lock();
    // Only the listener still running hands connections on; key changes keep it running.
    if (!self || !self->listening_ || self->listenerSerial_ != serial) {
      connection->cancel();
      return;
    }
    if (self->onConnection)
      self->onConnection(std::move(connection));
    else
      connection->cancel();
  };
  // Captures its own copy of the keys for a retry, since the call below moves the originals away.
  handlers.onState = [weak, attempt, generation, keys](DeviceListenerBackend::State state,
                                                       std::error_code error) {
    if (auto self = weak.lock())
      self->stateChanged(state, error, attempt, generation, keys);
  };
  // A listener that cannot be created is reported at once and arms no retry; the next key change
  // tries again.
  try {
    listening_ = backend_->listen(std::move(keys), port_, std::move(handlers));
  } catch (const std::exception& error) {
    listening_.reset();
    log().error("cannot create the listener: {}", logPublic(std::string(error.what())));
    report(std::string(cannotStartText) + error.what());
  }
}

void HostListener::stateChanged(DeviceListenerBackend::State state, std::error_code error,
                                int attempt, std::int64_t generation,
                                const std::vector<PreSharedKey>& keys) {
  if (generation != generation_ || !listening_)
    return;
  if (state == DeviceListenerBackend::State::ready) {
    // Set before `publish`, which needs it. With port 0 this is the port the system chose, not
    // `port_`.
    boundPort_ = listening_->port();
    publish();
    log().info("listening on port {}", *boundPort_);
    report(std::string(readyText));
    return;
  }
  // Attempts count from 0, so with five retries the sixth failure gives up. Until then a failure
  // reaches no status text, and `waiting` is treated like `failed`.
  if (attempt >= maxRetries) {
    dropListener();
    log().error("giving up listening on port {}: {}", port_, logPublic(error.message()));
    report(std::string(cannotListenText) + decimal(port_) + ": " + error.message());
    return;
  }
  // The retry keeps its generation, so any later restart or stop ends the chain.
  pendingStart_ =
      queue_->after(retryDelay, [weak = weak_from_this(), keys, attempt, generation]() mutable {
        auto self = weak.lock();
        if (self && self->generation_ == generation)
          self->start(std::move(keys), attempt + 1, generation);
      });
}

void HostListener::publish() {
  if (advertiser_ && !advertisementHandle_ && boundPort_)
    advertisementHandle_ = advertiser_->publish(advertisement(advertisedTag_, *boundPort_));
}

void HostListener::startTagTimer() {
  // `start` runs again for each retry, and one repeating timer serves them all.
  if (tagTimer_.isArmed())
    return;
  tagTimer_ = queue_->every(tagInterval, tagInterval, tagLeeway, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->tagTimerFired();
  });
}

void HostListener::tagTimerFired() {
  if (!listening_ || !openKeys_)
    return;
  // Sending the unchanged keys through `update` lets a bound listener swap its advertisement while
  // its socket stays open.
  if (HostTag::tagToday(identity_.id, queue_->clock()) != advertisedTag_)
    update(*openKeys_);
}

void HostListener::report(std::string text) {
  if (onStatus)
    onStatus(std::move(text));
}

} // namespace tamberlyn
