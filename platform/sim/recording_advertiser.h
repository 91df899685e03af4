#pragma once
// An advertiser that only remembers what is published right now, for tests.
#include "platform/advertiser.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tamberlyn {

class RecordingAdvertiser final : public Advertiser,
                                  public std::enable_shared_from_this<RecordingAdvertiser> {
public:
  std::unique_ptr<AdvertisementHandle> publish(ServiceAdvertisement advertisement) override;

  // The services published and not yet withdrawn, oldest first.
  std::vector<ServiceAdvertisement> current() const;
  // How many were ever published.
  std::size_t publishedCount() const;
  // Whether the daemon it plays runs; any thread.
  bool reachable() const override { return daemonRunning.load(); }
  std::atomic<bool> daemonRunning{true};

private:
  class Handle;
  void withdraw(std::size_t id);

  mutable std::mutex lock_;
  std::map<std::size_t, ServiceAdvertisement> current_;
  std::size_t next_ = 0;
};

} // namespace tamberlyn
