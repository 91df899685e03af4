#pragma once
// How a device reaches a paired Mac: a nearby route (an endpoint found on the local network) or
// a remote one (the Mac's saved address at the default port), which one to try next, and when a
// held remote connection should give way to a nearby route that keeps answering.
//
// Device side only; plain values, no shared state. Times are seconds on whatever clock the
// caller passes.
#include "kit/protocol/protocol_records.h"
#include "kit/transport/endpoint_value.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamberlyn {

struct HostRoute {
  NetworkHint kind = NetworkHint::local;
  NetworkEndpoint endpoint;
  friend bool operator==(const HostRoute&, const HostRoute&) = default;
};

namespace HostAddressRoute {

// The address with white space and line breaks trimmed from both ends; nothing when absent or
// empty after trimming.
std::optional<std::string> saved(const std::optional<std::string>& address);
// The nearby route first, when there is one, then the remote route to the saved address at the
// default port, when there is one. May be empty.
std::vector<HostRoute> candidates(const std::optional<std::string>& saved,
                                  const std::optional<NetworkEndpoint>& nearby);
// The saved address at the default port when there is one, otherwise the nearby endpoint. (Here
// the saved address wins; in `candidates` the nearby route comes first.)
std::optional<NetworkEndpoint> endpoint(const std::optional<std::string>& saved,
                                        const std::optional<NetworkEndpoint>& nearby);

} // namespace HostAddressRoute

class AutomaticHostRoutes {
public:
  // A remote connection must be held this long before a nearby route may replace it.
  static constexpr double remoteHoldSeconds = 20;
  // The same nearby route must keep probing successfully this long.
  static constexpr double localSteadySeconds = 5;
  // After the user asks for the nearby route, switching waits this long.
  static constexpr double preferLocalDelaySeconds = 30;

  AutomaticHostRoutes() = default;

  const std::optional<HostRoute>& current() const { return current_; }
  const std::set<std::string>& tried() const { return tried_; }

  // Some route in the list has a kind not tried since the last reset.
  bool hasAlternative(const std::vector<HostRoute>& routes) const;
  // The first route of a kind not tried yet (after forgetting every try when all were tried);
  // becomes `current`.
  std::optional<HostRoute> next(const std::vector<HostRoute>& routes);
  // The first route of the current kind (its endpoint may have changed), else as `next`.
  std::optional<HostRoute> reconnectCurrent(const std::vector<HostRoute>& routes);
  // The connection on `current` has been made at `at`.
  void connected(double at);
  void probeFailed();
  // True once this nearby route has probed successfully for 5 s, on a remote connection held
  // for at least 20 s, and not within 30 s of `preferLocal`.
  bool localProbeSucceeded(const HostRoute& route, double at);
  void preferLocal(double at);

private:
  std::optional<HostRoute> current_;
  std::set<std::string> tried_;
  double connectedAt_ = 0;
  std::optional<HostRoute> localCandidate_;
  std::optional<double> firstLocalSuccess_;
  double localAllowedAfter_ = 0;
};

} // namespace tamberlyn
