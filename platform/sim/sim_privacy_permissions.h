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

  // Why an unavailable service is unavailable, when a reason is given.
  std::optional<std::string> reason;

  bool allowed(Service service) override { return granted[service]; }
  bool available(Service service) override { return offered[service]; }
  std::optional<std::string> unavailableReason(Service service) override {
    return offered[service] ? std::nullopt : reason;
  }
  Subscription observeAvailability(std::function<void()> changed) override {
    return availability_.observe([changed = std::move(changed)](const int&) { changed(); });
  }
  // Changes what is offered and tells the observers, as a desktop's lock or unlock would.
  void setOffered(bool offers, std::optional<std::string> why = std::nullopt) {
    offered[Service::screenCapture] = offers;
    offered[Service::accessibility] = offers;
    reason = std::move(why);
    availability_.set(availability_.get() + 1);
  }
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

private:
  Observable<int> availability_{0};
};

} // namespace tamberlyn
