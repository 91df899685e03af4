/*
 * Decouples an irregular supply of host frames from a steady camera stream. A feed client's
 * completion stores the newest image and its arrival time under lock_; a repeating timer on
 * timerQueue_ reads that pair and hands either the image or a placeholder to send_. The two halves
 * run independently: the count of camera clients starts and cancels the timer, while consumeFeed
 * keeps itself going by scheduling its own next call. Callbacks hold the object through
 * weak_from_this, which works only because create puts it in a shared_ptr.
 */
#include "camera-extension/camera_device_source.h"

namespace tamberlyn {

namespace {

const Log& cameraLog() {
  static const Log log("camera", "com.vellacourt.tamberlyn.host.camera");
  return log;
}

constexpr std::string_view cameraStartedLine = "A meeting app started the camera";
constexpr std::string_view feedStartedLine = "Tamberlyn Host started the feed";

std::uint64_t nanos(Duration time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time).count());
}

} // namespace

std::optional<CameraImage> CameraImage::make(int width, int height,
                                             std::vector<std::uint8_t> bytes) {
  // The signs are checked before the casts to size_t below, where a negative size would become a
  // huge one. Even sizes are needed because one Cb/Cr pair covers a 2 × 2 block of luma.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 ||
      height > 8192)
    return std::nullopt;
  // 1280 × 720 gives 921600 luma bytes and half as many chroma bytes, 1382400 in all.
  const auto expected = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
  if (bytes.size() != expected)
    return std::nullopt;
  return CameraImage{width, height, width, std::move(bytes)};
}

std::shared_ptr<const CameraImage> CameraDeviceSource::placeholder() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3 / 2);
  const auto lumaSize = static_cast<std::size_t>(width) * height;
  std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(lumaSize), placeholderLuma);
  // One chroma row of Cb/Cr pairs, copied onto every row: the same bytes at a fraction of the
  // work of writing pair by pair each tick.
  const auto chroma = bytes.begin() + static_cast<std::ptrdiff_t>(lumaSize);
  for (int i = 0; i + 1 < width; i += 2) {
    chroma[i] = placeholderCb;
    chroma[i + 1] = placeholderCr;
  }
  // The first chroma row is the pattern, so copying starts one row further down: 359 copies for
  // the 360 chroma rows of a 720-line picture.
  for (auto row = chroma + width; row < bytes.end(); row += width)
    std::copy(chroma, chroma + width, row);
  return std::make_shared<const CameraImage>(CameraImage{width, height, width, std::move(bytes)});
}

std::shared_ptr<CameraDeviceSource> CameraDeviceSource::create(std::shared_ptr<Executor> timerQueue,
                                                               Send send) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<CameraDeviceSource>(
      new CameraDeviceSource(std::move(timerQueue), std::move(send)));
}

void CameraDeviceSource::startCamera() {
  cameraLog().info(cameraStartedLine);
  bool first = false;
  {
    std::lock_guard guard(lock_);
    // Read before the increment, so only the step from 0 to 1 starts the timer; later apps share
    // it.
    first = cameraClients_ == 0;
    ++cameraClients_;
  }
  if (first)
    timer_ = timerQueue_->every(Duration::zero(), framePeriod, std::chrono::milliseconds(2),
                                [weak = weak_from_this()] {
                                  if (auto self = weak.lock())
                                    self->sendFrame();
                                });
}

void CameraDeviceSource::stopCamera() {
  bool lastLeft = false;
  {
    std::lock_guard guard(lock_);
    // A stop without a matching start leaves the count at 0 and cancels nothing. Going from 2 to 1
    // keeps the timer, from 1 to 0 cancels it.
    if (cameraClients_ <= 1) {
      lastLeft = cameraClients_ == 1;
      cameraClients_ = 0;
    } else {
      --cameraClients_;
    }
  }
  if (lastLeft)
    timer_.cancel();
}

int CameraDeviceSource::cameraClients() const {
  std::lock_guard guard(lock_);
  return cameraClients_;
}

bool CameraDeviceSource::authorizedToFeed(const CameraPeer& peer) {
  // startFeed does not ask this itself, so its caller has to ask first.
  return peer.signingID == hostSigningID;
}

void CameraDeviceSource::sendFrame() {
  const Duration now = timerQueue_->clock().monotonic();
  std::shared_ptr<const CameraImage> frame;
  {
    std::lock_guard guard(lock_);
    // The comparison is strict: a frame 499 ms old is sent again, one exactly 500 ms old gives way
    // to the placeholder.
    if (latestFrame_ && latestFrameTime_ && now - *latestFrameTime_ < freshness)
      frame = latestFrame_;
  }
  if (!frame)
    frame = placeholder();
  // Called without lock_, so a receiver may call cameraClients() or stopFeed() from inside it
  // without deadlocking.
  send_(std::move(frame), nanos(now));
}

void CameraDeviceSource::startFeed(std::shared_ptr<CameraFeedClient> client) {
  cameraLog().info(feedStartedLine);
  {
    std::lock_guard guard(lock_);
    feedClient_ = std::move(client);
    feedRunning_ = true;
  }
  consumeFeed();
}

void CameraDeviceSource::stopFeed() {
  std::lock_guard guard(lock_);
  feedRunning_ = false;
  feedClient_.reset();
  // Dropping the frame makes the next tick send the placeholder, instead of repeating the last
  // host picture until it goes stale.
  latestFrame_.reset();
  latestFrameTime_.reset();
}

void CameraDeviceSource::consumeFeed() {
  std::shared_ptr<CameraFeedClient> client;
  {
    std::lock_guard guard(lock_);
    if (!feedRunning_ || !feedClient_)
      return;
    // The copy keeps the client alive while consume runs without lock_. A completion called from
    // inside consume takes lock_ itself, and the mutex is not recursive.
    client = feedClient_;
  }
  // The request holds its client weakly: a client keeps the pending completion, and a strong
  // reference back would keep both alive for ever.
  client->consume([weak = weak_from_this(), weakClient = std::weak_ptr<CameraFeedClient>(client)](
                      CameraFeedClient::Delivery delivery) {
    auto self = weak.lock();
    auto feeder = weakClient.lock();
    if (!self || !feeder)
      return;
    const bool came = delivery.image != nullptr;
    if (came) {
      const Duration now = self->timerQueue_->clock().monotonic();
      {
        std::lock_guard guard(self->lock_);
        // A delivery that was under way when the feed stopped must not bring the frame back.
        if (self->feedClient_ != feeder)
          return;
        self->latestFrame_ = std::move(delivery.image);
        self->latestFrameTime_ = now;
      }
      feeder->scheduledOutputChanged(delivery.sequence, nanos(now));
    }
    // Both go through the queue, so that a client that answers at once cannot recurse.
    if (!delivery.error && (came || delivery.moreBuffers)) {
      self->timerQueue_->post([weak] {
        if (auto again = weak.lock())
          again->consumeFeed();
      });
      return;
    }
    // Reached on an error, or when nothing came and no more is waiting. A delivery with both an
    // image and an error has its image stored above and still waits here.
    auto retry = self->timerQueue_->after(consumeRetry, [weak] {
      if (auto again = weak.lock())
        again->consumeFeed();
    });
    std::lock_guard guard(self->lock_);
    self->retry_ = std::move(retry);
  });
}

} // namespace tamberlyn
