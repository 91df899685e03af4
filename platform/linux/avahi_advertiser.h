#pragma once
// DNS-SD advertising through the Avahi client library. The client runs on Avahi's own poll
// thread and follows the daemon: with no daemon it logs once and waits, registering every live
// advertisement as soon as a daemon appears, and again after a daemon restart.
#include "platform/advertiser.h"

#include <memory>

namespace tamberlyn {

class AvahiAdvertiser final : public Advertiser {
public:
  // Never fails: without a poll thread or a client the advertiser logs and publishes nothing.
  static std::shared_ptr<AvahiAdvertiser> create();
  ~AvahiAdvertiser() override;
  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  std::unique_ptr<AdvertisementHandle> publish(ServiceAdvertisement advertisement) override;

  // Connected to a running daemon.
  bool isConnected() const;
  bool reachable() const override { return isConnected(); }

  struct Impl;

private:
  AvahiAdvertiser();
  std::shared_ptr<Impl> impl_;
};

} // namespace tamberlyn
