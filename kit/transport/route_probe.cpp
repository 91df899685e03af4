/*
 * Tries one connection to a paired host and reports a single true or false. The work runs on a
 * queue: begin makes the connection, installs the state handler and the deadline, then starts it.
 * Ready, failure, timeout and cancel each store a result and cancel the connection; the completion
 * runs from finish when the connection reports cancelled. With no connection to cancel, finish is
 * called directly. The caller must keep the returned pointer, since queued work and handlers hold
 * the probe weakly.
 */
#include "kit/transport/route_probe.h"

#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_stream.h"

#include <algorithm>
#include <cmath>

namespace tamberlyn {
namespace {

AsioExecutor& probeQueue() {
  // One serial queue for every probe of the process, alive until it exits.
  static ThreadExecutor* queue = new ThreadExecutor(PairedHostProbe::queueLabel);
  return *queue;
}

} // namespace

std::shared_ptr<PairedHostProbe> PairedHostProbe::start(NetworkEndpoint endpoint, PreSharedKey key,
                                                        double timeout, Completion completion) {
  auto& queue = probeQueue();
  return start(queue, tlsConnector(queue), std::move(endpoint), std::move(key), timeout,
               std::move(completion));
}

std::shared_ptr<PairedHostProbe> PairedHostProbe::start(Executor& queue, Connector connector,
                                                        NetworkEndpoint endpoint, PreSharedKey key,
                                                        double timeout, Completion completion) {
  auto probe = std::make_shared<PairedHostProbe>(queue, std::move(completion));
  // Posting keeps the connection's setup on the queue. If the caller drops the probe before this
  // runs, no connection is made.
  queue.post([weak = std::weak_ptr<PairedHostProbe>(probe), connector = std::move(connector),
              endpoint = std::move(endpoint), key = std::move(key), timeout] {
    if (auto self = weak.lock())
      self->begin(connector, endpoint, key, timeout);
  });
  return probe;
}

PairedHostProbe::Connector PairedHostProbe::tlsConnector(AsioExecutor& queue) {
  return [&queue](const NetworkEndpoint& endpoint,
                  const PreSharedKey& key) -> std::shared_ptr<StreamConnection> {
    const auto* target = std::get_if<HostPort>(&endpoint);
    if (!target)
      return nullptr;
    return TlsPskStream::connect(queue, target->host, target->port,
                                 TamberlynTransport::parameters({key}));
  };
}

PairedHostProbe::PairedHostProbe(Executor& queue, Completion completion)
    : queue_(queue), completion_(std::move(completion)) {}

PairedHostProbe::~PairedHostProbe() {
  deadline_.cancel();
  if (connection_ && !finished_) {
    // The connection is confined to the queue; the probe may go from another thread.
    queue_.post([connection = std::move(connection_)] {
      // The handler goes first, so the cancel below has nobody to report to.
      connection->setStateHandler(nullptr);
      connection->cancel();
    });
  }
}

void PairedHostProbe::begin(const Connector& connector, const NetworkEndpoint& endpoint,
                            const PreSharedKey& key, double timeout) {
  if (finished_)
    return;
  connection_ = connector ? connector(endpoint, key) : nullptr;
  if (!connection_) {
    finish();
    return;
  }
  connection_->setStateHandler(
      [weak = weak_from_this()](StreamConnection::State state, std::error_code) {
        if (auto self = weak.lock())
          self->stateChanged(state);
      });
  // The wait is kept between 0.05 and 1e9 seconds: 0.01 becomes 0.05 and infinity becomes 1e9. NaN
  // fails the comparison with 0 and gets the minimum, as negative infinity does.
  const double wait = std::isfinite(timeout) ? std::clamp(timeout, minimumTimeout, 1e9)
                                             : (timeout > 0 ? 1e9 : minimumTimeout);
  deadline_ = queue_.after(fromSeconds(wait), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->finished_)
      return;
    self->result_ = false;
    self->connection_->cancel();
  });
  connection_->start();
}

void PairedHostProbe::stateChanged(StreamConnection::State state) {
  if (finished_)
    return;
  switch (state) {
  case StreamConnection::State::ready:
    // The handshake with this key completed: the Mac answers on this route.
    result_ = true;
    // The answer is known but not yet reported: the completion waits for the cancelled state, so
    // it runs after the connection has reported its end.
    connection_->cancel();
    break;
  case StreamConnection::State::failed:
    result_ = false;
    connection_->cancel();
    break;
  case StreamConnection::State::cancelled:
    finish();
    break;
  default:
    break;
  }
}

void PairedHostProbe::cancel() {
  queue_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->finished_)
      return;
    self->result_ = false;
    if (self->connection_) {
      self->connection_->cancel();
    } else {
      self->finish(); // cancelled before the connection was even made
    }
  });
}

void PairedHostProbe::finish() {
  if (finished_)
    return;
  // Set before the completion runs, so a state change or cancel that arrives during or after it
  // finds the probe finished and does nothing.
  finished_ = true;
  deadline_.cancel();
  // The state handler stays installed but does nothing from now on: replacing it here would
  // destroy it while it runs.
  auto completion = std::move(completion_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly. The local
  // copy lets go of whatever the callback captured when this method returns, even if the probe
  // lives on.
  completion_ = nullptr;
  if (completion)
    completion(result_);
}

} // namespace tamberlyn
