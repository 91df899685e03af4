#pragma once
// Privacy permissions held in memory; records every request and reset.
#include "platform/privacy_permissions.h"

#include <functional>
#include <map>
#include <vector>

namespace tamberlyn {

class SimPrivacyPermissions final : public PrivacyPermissions {
public:
  std::map<Service, bool> granted{{Service::screenCapture, true}, {Service::accessibility, true}};
  // Whether the desktop has the service at all.
  std::map<Service, bool> offered{{Service::screenCapture, true}, {Service::accessibility, true}};
  // What `reset` answers per service; absent means success.
  std::map<Service, std::string> resetFailures;
  std::vector<Service> requests;
  std::vector<Service> resets;
  // Runs as a request arrives, before it is answered (tests look at what was done before).
  std::function<void(Service)> onRequest;

  bool allowed(Service service) override { return granted[service]; }
  bool available(Service service) override { return offered[service]; }
  bool request(Service service) override {
    requests.push_back(service);
    if (onRequest)
      onRequest(service);
    return granted[service];
  }
  std::optional<std::string> reset(Service service) override {
    resets.push_back(service);
    const auto failure = resetFailures.find(service);
    if (failure != resetFailures.end())
      return failure->second;
    return std::nullopt;
  }
};

} // namespace tamberlyn
