#pragma once
// Where a device connects: a host (a name or a numeric address) and a port, or a DNS-SD service
// instance that still has to be resolved to one. Compared by value.
#include <cstdint>
#include <string>
#include <variant>

namespace tamberlyn {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

struct ServiceInstance {
  std::string name;
  std::string type; // "_tamberlyn._tcp"
  std::string domain = "local.";
  friend bool operator==(const ServiceInstance&, const ServiceInstance&) = default;
};

using NetworkEndpoint = std::variant<HostPort, ServiceInstance>;

} // namespace tamberlyn
