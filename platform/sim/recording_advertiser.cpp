/*
 * Keeps each published service in a map until its handle is destroyed: publish stores it under a
 * fresh id, and the handle's destructor withdraws that id.
 */
#include "platform/sim/recording_advertiser.h"

namespace tamberlyn {

class RecordingAdvertiser::Handle final : public AdvertisementHandle {
public:
  Handle(std::weak_ptr<RecordingAdvertiser> owner, std::size_t id)
      : owner_(std::move(owner)), id_(id) {}
  ~Handle() override {
    // The reference is weak, so a handle may outlive the advertiser; then there is nothing left to
    // withdraw.
    if (auto owner = owner_.lock())
      owner->withdraw(id_);
  }

private:
  std::weak_ptr<RecordingAdvertiser> owner_;
  std::size_t id_;
};

std::unique_ptr<AdvertisementHandle>
RecordingAdvertiser::publish(ServiceAdvertisement advertisement) {
  std::lock_guard guard(lock_);
  const std::size_t id = next_++;
  current_.emplace(id, std::move(advertisement));
  return std::make_unique<Handle>(weak_from_this(), id);
}

std::vector<ServiceAdvertisement> RecordingAdvertiser::current() const {
  std::lock_guard guard(lock_);
  std::vector<ServiceAdvertisement> result;
  for (const auto& [id, advertisement] : current_)
    result.push_back(advertisement);
  return result;
}

std::size_t RecordingAdvertiser::publishedCount() const {
  std::lock_guard guard(lock_);
  // Ids start at 0 and are not reused after a withdrawal, so the next id equals the number
  // published.
  return next_;
}

void RecordingAdvertiser::withdraw(std::size_t id) {
  std::lock_guard guard(lock_);
  current_.erase(id);
}

} // namespace tamberlyn
