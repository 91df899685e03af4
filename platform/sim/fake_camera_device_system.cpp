/*
 * Plays a camera device with a source and a sink stream, held in memory. The code under test finds
 * the device, lists its streams, fetches the sink's queue and starts it; frames it enqueues come
 * out through `take` on the test's side. A test can also remove the device, make a start fail and
 * read the counters. `mutex_` guards the device's state, while the queue has a lock of its own.
 */
#include "platform/sim/fake_camera_device_system.h"

#include <deque>
#include <utility>

namespace tamberlyn {

// A bounded first-in, first-out queue. It locks for itself because callers hold it through a
// shared pointer and use it without going through the device.
class FakeCameraDeviceSystem::Queue final : public CameraBufferQueue {
public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  std::size_t count() const override {
    const std::scoped_lock guard(mutex_);
    return frames_.size();
  }
  std::size_t capacity() const override { return capacity_; }
  bool enqueue(CameraFrame frame) override {
    const std::scoped_lock guard(mutex_);
    // A full queue refuses the new frame and keeps the older ones: with capacity 2, a third
    // enqueue fails until `take` removes one.
    if (frames_.size() >= capacity_)
      return false;
    frames_.push_back(std::move(frame));
    return true;
  }
  std::optional<CameraFrame> take() {
    const std::scoped_lock guard(mutex_);
    if (frames_.empty())
      return std::nullopt;
    CameraFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

private:
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<CameraFrame> frames_;
};

// The queue is made once and outlives the device's absences, so a handle fetched earlier still
// works and waiting frames stay.
FakeCameraDeviceSystem::FakeCameraDeviceSystem(std::string deviceUID, std::string sinkName,
                                               std::size_t capacity)
    : uid_(std::move(deviceUID)), sinkName_(std::move(sinkName)),
      queue_(std::make_shared<Queue>(capacity)) {}

std::optional<CameraDeviceSystem::ObjectID>
FakeCameraDeviceSystem::deviceWithUID(const std::string& uid) {
  const std::scoped_lock guard(mutex_);
  // Counted before the checks, so failed lookups show in `lookups` too.
  ++lookups_;
  if (!present_ || uid != uid_)
    return std::nullopt;
  return deviceID;
}

std::optional<std::vector<CameraDeviceSystem::ObjectID>>
FakeCameraDeviceSystem::streams(ObjectID device) {
  const std::scoped_lock guard(mutex_);
  if (!present_ || device != deviceID)
    return std::nullopt;
  return std::vector<ObjectID>{sourceStreamID, sinkStreamID};
}

std::optional<std::string> FakeCameraDeviceSystem::streamName(ObjectID stream) {
  if (stream == sourceStreamID)
    return std::string("Tamberlyn Camera");
  if (stream == sinkStreamID)
    return sinkName_;
  return std::nullopt;
}

std::shared_ptr<CameraBufferQueue> FakeCameraDeviceSystem::copyBufferQueue(ObjectID device,
                                                                           ObjectID stream) {
  const std::scoped_lock guard(mutex_);
  if (!present_ || device != deviceID || stream != sinkStreamID)
    return nullptr;
  return queue_;
}

bool FakeCameraDeviceSystem::startStream(ObjectID device, ObjectID stream) {
  const std::scoped_lock guard(mutex_);
  // The armed failure is tested last, so a start that would fail anyway does not use it up. After
  // `failNextStart`, a start on an absent device leaves it armed, the next valid one fails and the
  // one after succeeds.
  if (!present_ || device != deviceID || stream != sinkStreamID || std::exchange(failStart_, false))
    return false;
  ++starts_;
  streaming_ = true;
  return true;
}

void FakeCameraDeviceSystem::stopStream(ObjectID device, ObjectID stream) {
  const std::scoped_lock guard(mutex_);
  // Presence is not checked, so stopping after the device has gone still counts.
  if (device != deviceID || stream != sinkStreamID)
    return;
  ++stops_;
  streaming_ = false;
}

std::shared_ptr<void> FakeCameraDeviceSystem::watchDevices(std::function<void()> onChange) {
  auto listener = std::make_shared<std::function<void()>>(std::move(onChange));
  const std::scoped_lock guard(mutex_);
  listeners_.push_back(listener);
  // The caller's handle and the list now share the listener; dropping the handle is how to
  // unsubscribe.
  return listener;
}

void FakeCameraDeviceSystem::setDevicePresent(bool present) {
  std::vector<std::shared_ptr<std::function<void()>>> listeners;
  {
    const std::scoped_lock guard(mutex_);
    present_ = present;
    // Removal ends streaming without adding to `stops_`, which counts just explicit stops.
    if (!present)
      streaming_ = false;
    // A listener whose handle is gone (only this list holds it) is removed.
    std::erase_if(listeners_, [](const auto& l) { return l.use_count() == 1; });
    // Copied after the pruning, since copies raise the use counts it relies on. The calls then run
    // unlocked, because a listener may call back into this object and `mutex_` cannot be locked
    // twice by one thread.
    listeners = listeners_;
  }
  for (const auto& listener : listeners)
    (*listener)();
}

void FakeCameraDeviceSystem::failNextStart() {
  const std::scoped_lock guard(mutex_);
  failStart_ = true;
}

std::optional<CameraFrame> FakeCameraDeviceSystem::take() {
  return queue_->take();
}
std::size_t FakeCameraDeviceSystem::queued() const {
  return queue_->count();
}

bool FakeCameraDeviceSystem::streaming() const {
  const std::scoped_lock guard(mutex_);
  return streaming_;
}
int FakeCameraDeviceSystem::starts() const {
  const std::scoped_lock guard(mutex_);
  return starts_;
}
int FakeCameraDeviceSystem::stops() const {
  const std::scoped_lock guard(mutex_);
  return stops_;
}
int FakeCameraDeviceSystem::lookups() const {
  const std::scoped_lock guard(mutex_);
  return lookups_;
}

} // namespace tamberlyn
