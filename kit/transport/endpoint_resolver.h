#pragma once
// Turns an endpoint (a host and port, or a DNS-SD service instance) into the concrete address and
// port of a plain TCP connection to it: the device connects once, notes the peer's address and
// closes again. Device side only.
#include "kit/transport/endpoint_value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

class AsioExecutor;
class Executor;

// DNS-SD resolution of a service instance to a host and port (the platform's browser service).
class ServiceResolver {
public:
  using Completion = std::function<void(std::optional<HostPort>)>;
  virtual ~ServiceResolver() = default;
  // Calls `completion` on `queue` at most once, with nothing when the instance cannot be
  // resolved. A late answer after the caller gave up is ignored by the caller.
  virtual void resolve(const ServiceInstance& instance, Executor& queue, Completion completion) = 0;
};

namespace EndpointResolver {

using Completion = std::function<void(std::optional<NetworkEndpoint>)>;

// The TCP connection timeout used for `timeout`: its whole seconds (0: none besides the deadline).
std::int64_t connectionTimeoutSeconds(double timeout);

// Connects to `endpoint` over plain TCP on `queue` and reports, exactly once and on `queue`, the
// peer's address and port once connected, or nothing when the connection fails, the service
// cannot be resolved (or no `services` was given for one) or nothing is ready within `timeout`
// seconds. `timeout` must be finite. The connection is closed before the report.
void resolve(const NetworkEndpoint& endpoint, AsioExecutor& queue, double timeout,
             Completion completion, std::shared_ptr<ServiceResolver> services = nullptr);

} // namespace EndpointResolver

} // namespace tamberlyn
