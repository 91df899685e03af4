/*
 * Finds the address a TCP connection really reaches, by making one and reading its remote end.
 * Each call to resolve builds one shared Attempt that holds the sockets, timers and callback; a
 * service instance is first turned into a host and port, then both kinds go through connect.
 * Pending handlers keep the Attempt alive by shared pointer. Every outcome, good or bad, ends in
 * Attempt::report.
 */
#include "kit/transport/endpoint_resolver.h"

#include "kit/runtime/asio_executor.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <cmath>
#include <string>

namespace tamberlyn {
namespace EndpointResolver {
namespace {

using asio::ip::tcp;

// One resolve: the first report wins; later ones (a late connect, the deadline) do nothing.
struct Attempt {
  Attempt(AsioExecutor& q, Completion c)
      : queue(q), completion(std::move(c)), resolver(q.context()), socket(q.context()) {}

  void report(std::optional<NetworkEndpoint> result) {
    if (done)
      return;
    // Set before anything is cancelled or called, so a handler that still runs, or a callback that
    // leads back here, finds the attempt over.
    done = true;
    deadline.cancel();
    connectDeadline.cancel();
    resolver.cancel();
    std::error_code ignored;
    socket.close(ignored);
    // Moved out and then cleared, since a moved-from std::function has no specified state;
    // whatever the callback captured is released when this call ends.
    auto callback = std::move(completion);
    completion = nullptr;
    if (callback)
      callback(std::move(result));
  }

  AsioExecutor& queue;
  Completion completion;
  tcp::resolver resolver;
  tcp::socket socket;
  TimerHandle deadline;
  TimerHandle connectDeadline;
  bool done = false;
};

HostPort describe(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return HostPort{address.to_string(), endpoint.port()};
}

// `given` is the caller's own endpoint and differs from `target` when a service was resolved: the
// fallback result is then the service instance, not its host.
void connect(const std::shared_ptr<Attempt>& attempt, const HostPort& target,
             const NetworkEndpoint& given, std::int64_t connectSeconds) {
  if (attempt->done)
    return;
  // This timer starts before the name lookup and so covers it too. With a timeout of 2.7 it allows
  // 2 seconds from here; if a service took 1.5 seconds to resolve, the overall deadline comes
  // first.
  if (connectSeconds > 0) {
    attempt->connectDeadline = attempt->queue.after(std::chrono::seconds(connectSeconds),
                                                    [attempt] { attempt->report(std::nullopt); });
  }
  attempt->resolver.async_resolve(
      target.host, std::to_string(target.port),
      [attempt, given](const std::error_code& error, const tcp::resolver::results_type& results) {
        detail::CurrentExecutorScope scope(&attempt->queue);
        if (attempt->done)
          return;
        if (error || results.empty()) {
          attempt->report(std::nullopt);
          return;
        }
        // Tries the resolved addresses in turn until one accepts, so an error here means none did.
        asio::async_connect(
            attempt->socket, results,
            [attempt, given](const std::error_code& connectError, const tcp::endpoint&) {
              detail::CurrentExecutorScope connectScope(&attempt->queue);
              if (attempt->done)
                return;
              if (connectError) {
                attempt->report(std::nullopt);
                return;
              }
              std::error_code remoteError;
              const auto remote = attempt->socket.remote_endpoint(remoteError);
              // Without the peer's address, the endpoint that was asked for.
              attempt->report(remoteError ? given : NetworkEndpoint{describe(remote)});
            });
      });
}

} // namespace

std::int64_t connectionTimeoutSeconds(double timeout) {
  // Written as a negation so that NaN also gives 0, as 0.9 does.
  if (!(timeout >= 1))
    return 0;
  // Capped before the cast, because converting an infinite or too large double to an integer is
  // undefined.
  return static_cast<std::int64_t>(std::floor(std::min(timeout, 1e9)));
}

void resolve(const NetworkEndpoint& endpoint, AsioExecutor& queue, double timeout,
             Completion completion, std::shared_ptr<ServiceResolver> services) {
  // Everything of one attempt runs on the queue it was given.
  queue.post([endpoint, &queue, timeout, completion = std::move(completion),
              services = std::move(services)]() mutable {
    auto attempt = std::make_shared<Attempt>(queue, std::move(completion));
    // A negative or non-finite timeout becomes 0, which makes the deadline due at once.
    const double bounded = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : 0.0;
    attempt->deadline =
        queue.after(fromSeconds(bounded), [attempt] { attempt->report(std::nullopt); });
    const std::int64_t connectSeconds = connectionTimeoutSeconds(bounded);
    if (const auto* target = std::get_if<HostPort>(&endpoint)) {
      connect(attempt, *target, endpoint, connectSeconds);
      return;
    }
    if (!services) {
      attempt->report(std::nullopt);
      return;
    }
    services->resolve(std::get<ServiceInstance>(endpoint), queue,
                      [attempt, endpoint, connectSeconds](std::optional<HostPort> resolved) {
                        if (!resolved) {
                          attempt->report(std::nullopt);
                          return;
                        }
                        // If the deadline passed while the service was being resolved, connect
                        // sees `done` and opens nothing.
                        connect(attempt, *resolved, endpoint, connectSeconds);
                      });
  });
}

} // namespace EndpointResolver
} // namespace tamberlyn
