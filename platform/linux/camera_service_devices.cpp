/*
 * Presents the cameras of a service behind a local socket as numbered devices and streams, and
 * sends frames to its sink stream. Calls that need the service go through connection(), which
 * reuses the open client or makes a new one and forgets the old device list. The client's
 * callbacks and the watcher thread touch only the Shared state, which outlives this object if need
 * be. deviceWithUID fills the device list that the stream lookups read, so it has to come first.
 * Where both locks are needed, lock_ is taken before the one in Shared.
 */
#include "platform/linux/camera_service_devices.h"

#include "camera-extension/camera_device_source.h"

#include <algorithm>
#include <condition_variable>
#include <sys/stat.h>

namespace tamberlyn {

// The sink stream's frames in flight: sent and not yet taken by the service.
class CameraServiceDevices::SinkQueue final : public CameraBufferQueue {
public:
  std::size_t count() const override {
    std::lock_guard guard(lock_);
    return inFlight_;
  }
  std::size_t capacity() const override { return CameraDeviceSource::sinkQueueSize; }

  bool enqueue(CameraFrame frame) override {
    std::shared_ptr<CameraServiceClient> client;
    std::uint64_t sequence = 0;
    {
      // The place in flight is taken before sending and under the lock, so two threads cannot both
      // use the last credit. With 3 credits and 2 in flight, one caller gets the place and the
      // other gets false. The send itself runs unlocked, and the local client pointer keeps the
      // connection alive during it.
      std::lock_guard guard(lock_);
      client = client_.lock();
      if (!client || inFlight_ >= credits_)
        return false;
      ++inFlight_;
      sequence = ++sequence_;
    }
    const auto time = std::chrono::duration_cast<std::chrono::nanoseconds>(frame.presentationTime);
    if (client->send(
            CameraIPC::frame(CameraMessageType::sinkFrame, sequence,
                             static_cast<std::uint64_t>(std::max<std::int64_t>(time.count(), 0)),
                             frame.width, frame.height, frame.nv12)))
      return true;
    // Not sent: its credit was never spent, or every later frame would be refused.
    std::lock_guard guard(lock_);
    if (inFlight_ > 0)
      --inFlight_;
    return false;
  }

  // The stream started on `client` with `credits` frames allowed in flight.
  void open(std::weak_ptr<CameraServiceClient> client, std::uint32_t credits) {
    // The service's credits are capped at the queue's own size, so count() stays within
    // capacity(). The sequence number is not reset and runs on across streams.
    std::lock_guard guard(lock_);
    client_ = std::move(client);
    credits_ = std::min<std::size_t>(credits, CameraDeviceSource::sinkQueueSize);
    inFlight_ = 0;
  }
  void close() {
    std::lock_guard guard(lock_);
    client_.reset();
    credits_ = 0;
    inFlight_ = 0;
  }
  void credited(std::uint32_t count) {
    // Never goes below zero: 5 credits returned with 2 in flight leave 0. A credit that arrives
    // after close() therefore has no effect.
    std::lock_guard guard(lock_);
    inFlight_ -= std::min<std::size_t>(count, inFlight_);
  }

private:
  mutable std::mutex lock_;
  std::weak_ptr<CameraServiceClient> client_;
  std::size_t credits_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t sequence_ = 0;
};

// What the connection's thread reaches: never the client itself, whose last owner must not be
// that thread.
struct CameraServiceDevices::Shared {
  std::shared_ptr<SinkQueue> queue = std::make_shared<SinkQueue>();
  std::mutex lock;
  std::vector<std::weak_ptr<std::function<void()>>> listeners;
  bool lost = false;
  // A connection stands (its loss is said by the connection itself); the watcher rests meanwhile.
  bool connected = false;
  // Connections made so far: one that came and went while the watcher rested still means the
  // service it had said was taken up, and the next one to answer is news.
  std::uint64_t connections = 0;
  bool ending = false;
  std::condition_variable wake;

  void changed() {
    // The listeners are copied as owning pointers and called without the lock, so a listener may
    // register another one or open a connection. One whose handle is dropped during this round can
    // still be called once more.
    std::vector<std::shared_ptr<std::function<void()>>> alive;
    {
      std::lock_guard guard(lock);
      for (const auto& listener : listeners) {
        if (auto strong = listener.lock())
          alive.push_back(std::move(strong));
      }
    }
    for (const auto& listener : alive)
      (*listener)();
  }
};

namespace {

// Whether a service listens on `socket` now; the socket file is looked at first, so that an
// absent service costs no connection attempt.
bool serviceAnswers(const std::filesystem::path& socket) {
  struct stat info {};
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
         CameraIPC::serviceListens(socket);
}

} // namespace

CameraServiceDevices::CameraServiceDevices(std::filesystem::path socket, Duration deadline)
    : socket_(std::move(socket)), deadline_(deadline), shared_(std::make_shared<Shared>()) {}

CameraServiceDevices::~CameraServiceDevices() {
  {
    // Set under the lock, so the watcher sees it either before it starts to wait or when it is
    // woken.
    std::lock_guard guard(shared_->lock);
    shared_->ending = true;
  }
  shared_->wake.notify_all();
  std::lock_guard guard(lock_);
  if (watcher_.joinable()) {
    // A listener running on the watcher may hold the last reference to this object.
    if (watcher_.get_id() == std::this_thread::get_id())
      watcher_.detach();
    else
      watcher_.join();
  }
}

std::shared_ptr<CameraServiceClient> CameraServiceDevices::connection() {
  std::lock_guard guard(lock_);
  bool lost = false;
  {
    std::lock_guard sharedGuard(shared_->lock);
    // Reads and clears the loss in one step. A loss noted by the connection's thread makes this
    // call replace the client.
    lost = std::exchange(shared_->lost, false);
  }
  if (client_ && !lost && client_->isOpen())
    return client_;
  client_.reset();
  // Object numbers belong to one connection; keeping the list would let old ones reach the new
  // service.
  devices_.clear();
  CameraServiceClient::Handlers handlers;
  // The handlers hold Shared weakly, so a callback that comes after this object is gone finds
  // nothing and returns.
  const std::weak_ptr<Shared> weak = shared_;
  handlers.onSinkCredit = [weak](std::uint32_t count) {
    if (auto shared = weak.lock())
      shared->queue->credited(count);
  };
  handlers.onDevicesChanged = [weak] {
    if (auto shared = weak.lock())
      shared->changed();
  };
  handlers.onClosed = [weak] {
    auto shared = weak.lock();
    if (!shared)
      return;
    {
      std::lock_guard sharedGuard(shared->lock);
      shared->lost = true;
      shared->connected = false;
    }
    shared->wake.notify_all();
    // Done after the lock is released, because changed() takes the same lock. The queue closes
    // first, so listeners already find it refusing frames.
    shared->queue->close();
    shared->changed();
  };
  client_ = CameraServiceClient::connect(socket_, std::move(handlers), deadline_);
  if (client_) {
    std::lock_guard sharedGuard(shared_->lock);
    shared_->lost = false;
    shared_->connected = true;
    ++shared_->connections;
  }
  return client_;
}

bool CameraServiceDevices::answers() {
  return connection() != nullptr;
}

std::optional<std::string> CameraServiceDevices::loopbackDevice() {
  const auto client = connection();
  if (!client)
    return std::nullopt;
  return client->loopbackDevice();
}

std::optional<CameraDeviceSystem::ObjectID>
CameraServiceDevices::deviceWithUID(const std::string& uid) {
  const auto client = connection();
  if (!client)
    return std::nullopt;
  auto devices = client->listDevices();
  if (!devices)
    return std::nullopt;
  std::lock_guard guard(lock_);
  // Each call replaces the list, and a device's number is its position plus one: a match at index
  // 1 returns 2, and streams(2) reads index 1. Zero is thus never a device, and numbers from an
  // earlier call may mean another device.
  devices_ = std::move(*devices);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].uid == uid)
      return static_cast<ObjectID>(i + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<CameraDeviceSystem::ObjectID>>
CameraServiceDevices::streams(ObjectID device) {
  std::lock_guard guard(lock_);
  if (device == 0 || device > devices_.size())
    return std::nullopt;
  std::vector<ObjectID> objects;
  for (const auto& stream : devices_[device - 1].streams)
    objects.push_back(stream.object);
  return objects;
}

std::optional<CameraStreamInfo> CameraServiceDevices::stream(ObjectID object) {
  std::lock_guard guard(lock_);
  for (const auto& device : devices_) {
    for (const auto& stream : device.streams) {
      if (stream.object == object)
        return stream;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CameraServiceDevices::streamName(ObjectID object) {
  const auto found = stream(object);
  if (!found)
    return std::nullopt;
  return found->name;
}

// There is one queue for the sink stream, whatever device is named. It may be handed out before
// the stream starts; until then it has no credits and enqueue returns false.
std::shared_ptr<CameraBufferQueue> CameraServiceDevices::copyBufferQueue(ObjectID,
                                                                         ObjectID object) {
  const auto found = stream(object);
  if (!found || !found->isSink)
    return nullptr;
  return shared_->queue;
}

bool CameraServiceDevices::startStream(ObjectID, ObjectID object) {
  const auto client = connection();
  if (!client)
    return false;
  const auto status = client->startStream(object);
  if (!status || !status->running)
    return false;
  // Only a sink takes frames from this side, so only it opens the queue, after the service has
  // said that it runs and how many frames it allows.
  if (const auto found = stream(object); found && found->isSink)
    shared_->queue->open(client, status->credits);
  return true;
}

void CameraServiceDevices::stopStream(ObjectID, ObjectID object) {
  // Closing the queue first stops new frames before the service is told. client_ is used directly,
  // since connection() could set up a new connection just to stop a stream on it.
  if (const auto found = stream(object); found && found->isSink)
    shared_->queue->close();
  std::shared_ptr<CameraServiceClient> client;
  {
    std::lock_guard guard(lock_);
    client = client_;
  }
  if (client && client->isOpen())
    (void)client->stopStream(object);
}

// The returned handle owns the listener; dropping it ends the watch, and its expired entry is
// cleared at the next registration. The first call starts the watcher thread, which later calls
// share.
std::shared_ptr<void> CameraServiceDevices::watchDevices(std::function<void()> onChange) {
  auto listener = std::make_shared<std::function<void()>>(std::move(onChange));
  {
    std::lock_guard guard(shared_->lock);
    std::erase_if(shared_->listeners, [](const auto& watcher) { return watcher.expired(); });
    shared_->listeners.push_back(listener);
  }
  std::lock_guard guard(lock_);
  if (!watcher_.joinable())
    watcher_ = std::thread([shared = shared_, socket = socket_] { watch(shared, socket); });
  return listener;
}

// Static and given copies of what it needs, so a detached watcher can finish after the object is
// gone.
void CameraServiceDevices::watch(const std::shared_ptr<Shared>& shared,
                                 const std::filesystem::path& socket) {
  Duration delay = firstRetry;
  // Whether the service that answers now was said already; a connection or an absence resets it.
  bool said = false;
  std::unique_lock guard(shared->lock);
  std::uint64_t connectionsSeen = shared->connections;
  while (!shared->ending) {
    shared->wake.wait_for(guard, delay);
    if (shared->ending)
      break;
    // The count shows a connection that was both made and lost during the wait: 1 seen before and
    // 2 now, though connected is false. The next answer is then reported again.
    if (shared->connections != connectionsSeen) {
      connectionsSeen = shared->connections;
      said = false;
    }
    if (shared->connected) {
      said = false;
      delay = firstRetry;
      continue;
    }
    // Probing the socket may take time, and changed() needs this lock, so both run without it.
    guard.unlock();
    const bool answers = serviceAnswers(socket);
    if (answers && !said)
      shared->changed();
    guard.lock();
    said = answers;
    // While the service is absent the wait doubles from firstRetry up to lastRetry. Once it
    // answers, the slowest pace is enough to notice that it went away.
    delay = answers ? lastRetry : std::min<Duration>(delay * 2, lastRetry);
  }
}

} // namespace tamberlyn
