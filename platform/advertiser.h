#pragma once
// Advertising a service on the local network by DNS-SD. A registration lasts as long as the
// handle `publish` returns: dropping the handle withdraws the service. Publishing never fails
// from the caller's point of view: a backend that cannot reach its daemon logs it and keeps the
// registration until it can (or never), so the host runs on without being found.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tamberlyn {

struct ServiceAdvertisement {
  std::string name; // the instance name users see
  std::string type; // "_service._tcp"
  std::uint16_t port = 0;
  // TXT record entries, in order, as key and value.
  std::vector<std::pair<std::string, std::string>> txt;

  friend bool operator==(const ServiceAdvertisement&, const ServiceAdvertisement&) = default;
};

class AdvertisementHandle {
public:
  virtual ~AdvertisementHandle() = default;
};

class Advertiser {
public:
  virtual ~Advertiser() = default;
  // Any thread. Withdrawn when the handle is destroyed (any thread).
  virtual std::unique_ptr<AdvertisementHandle> publish(ServiceAdvertisement advertisement) = 0;
  // Any thread: whether a DNS-SD daemon takes the advertisements now, so devices can find this
  // computer by browsing; true where the backend cannot tell.
  virtual bool reachable() const { return true; }
};

} // namespace tamberlyn
