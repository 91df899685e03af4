/*
 * Turns camera packets into pictures of one fixed size and queues them on the virtual camera's
 * sink stream. `feed` runs on the caller's thread, where it reads and sets atomics and posts the
 * packet; opening, closing, decoding and scaling happen on the feed's queue. There a packet passes
 * through the sample builder and the decoder, whose callback leads to `push`. A buffer queue that
 * is present means the stream was started, and the later steps rely on that.
 */
#include "host/camera/virtual_camera_sink_feed.h"

#include "kit/runtime/log.h"

namespace tamberlyn {

namespace {
const Log& cameraLog() {
  static const Log log("virtual-camera");
  return log;
}
} // namespace

std::shared_ptr<VirtualCameraSinkFeed>
VirtualCameraSinkFeed::create(std::shared_ptr<Executor> queue,
                              std::shared_ptr<Executor> meetingDevices,
                              std::shared_ptr<CameraDeviceSystem> devices) {
  // The callback is installed here and not in the constructor, because a weak reference needs the
  // shared pointer to exist. A strong one would form a cycle, since the feed owns the decoder.
  auto feed = std::shared_ptr<VirtualCameraSinkFeed>(
      new VirtualCameraSinkFeed(std::move(queue), std::move(meetingDevices), std::move(devices)));
  // Decoding is synchronous on the feed's queue, so pictures arrive there already.
  feed->decoder_.setOnFrame(
      [weak = std::weak_ptr<VirtualCameraSinkFeed>(feed)](const Picture& picture, MediaTime) {
        if (auto self = weak.lock())
          self->push(picture);
      });
  return feed;
}

VirtualCameraSinkFeed::VirtualCameraSinkFeed(std::shared_ptr<Executor> queue,
                                             std::shared_ptr<Executor> meetingDevices,
                                             std::shared_ptr<CameraDeviceSystem> devices)
    : queue_(std::move(queue)), meetingDevices_(std::move(meetingDevices)),
      devices_(std::move(devices)) {}

void VirtualCameraSinkFeed::start() {
  meetingDevices_->post([weak = weak_from_this()] {
    // From here on the feed is held strongly, so a start or stop that got this far still runs if
    // its owner lets go.
    if (auto self = weak.lock())
      self->queue_->post([self] { self->startSteps(); });
  });
}

void VirtualCameraSinkFeed::stop() {
  meetingDevices_->post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->queue_->post([self] { self->stopSteps(); });
  });
}

bool VirtualCameraSinkFeed::feed(const VideoPacket& packet) {
  if (!started_.load())
    return false;
  if (dropToKeyframe_.load() && !packet.isKeyframe)
    return true;
  // With three packets waiting, a fourth is dropped even if it is a keyframe; the deltas after it
  // are dropped too, until a keyframe finds room.
  if (pending_.load() >= maxPendingPackets) {
    // The feed's queue is behind: what waits will do, and deltas after a gap are useless.
    dropToKeyframe_.store(true);
    return true;
  }
  dropToKeyframe_.store(false);
  // A feed that started after the stream's keyframe decodes nothing until the next one.
  bool waiting = awaitingKeyframe_.load();
  if (packet.isKeyframe) {
    awaitingKeyframe_.store(false);
    waiting = false;
  }
  // Counts packets not yet taken up: the count falls before decoding begins, so the packet being
  // decoded is not among the three.
  ++pending_;
  queue_->post([weak = weak_from_this(), packet] {
    if (auto self = weak.lock()) {
      --self->pending_;
      self->feedSteps(packet);
    }
  });
  // The packet was queued in either case; true says that no keyframe has come since the start.
  return waiting;
}

void VirtualCameraSinkFeed::startSteps() {
  // A repeated start leaves the running stream alone. If a later step fails, the feed stays
  // stopped until `start` is called again.
  if (bufferQueue_)
    return;
  const auto device = devices_->deviceWithUID(std::string(cameraDeviceUID));
  if (!device)
    return;
  const auto stream = cameraFeedStreamID(*devices_, *device);
  if (!stream)
    return;
  auto bufferQueue = devices_->copyBufferQueue(*device, *stream);
  if (!bufferQueue)
    return;
  if (!devices_->startStream(*device, *stream))
    return;
  // Stored once the stream has started, so `stopSteps` can take a present buffer queue as the sign
  // that there is a stream to stop.
  deviceID_ = *device;
  streamID_ = *stream;
  bufferQueue_ = std::move(bufferQueue);
  if (!transfer_)
    transfer_ = std::make_unique<VideoLetterbox>();
  // Set before `started_`, which `feed` tests first: a packet let through by the one already finds
  // the other.
  awaitingKeyframe_.store(true);
  started_.store(true);
  cameraLog().info("virtual camera feed started");
}

void VirtualCameraSinkFeed::stopSteps() {
  if (bufferQueue_)
    devices_->stopStream(deviceID_, streamID_);
  bufferQueue_.reset();
  started_.store(false);
  // After a restart nothing is decoded until a keyframe brings the format again.
  builder_.forgetFormat();
}

void VirtualCameraSinkFeed::feedSteps(const VideoPacket& packet) {
  // Packets posted before a stop may run after it; they end here.
  if (!bufferQueue_)
    return;
  if (auto sample = builder_.sampleBuffer(packet))
    (void)decoder_.decode(*sample);
}

void VirtualCameraSinkFeed::push(const Picture& picture) {
  if (!bufferQueue_ || !transfer_)
    return;
  // The camera side has not taken the earlier pictures: newer ones do not queue behind them.
  if (bufferQueue_->count() >= bufferQueue_->capacity())
    return;
  // A new picture each time, because its bytes are moved into the queued frame below.
  Picture frame(PixelFormat::nv12, frameWidth, frameHeight);
  if (!transfer_->scale(picture.view(), frame))
    return;
  CameraFrame out;
  out.width = frameWidth;
  out.height = frameHeight;
  // 1280-byte rows need no padding: the planes are packed; the spare room after them goes.
  out.nv12 = frame.releaseBytes();
  // 1280 × 720 × 3 / 2 = 1,382,400 bytes: 921,600 of luma and 460,800 of chroma.
  out.nv12.resize(std::size_t{frameWidth} * frameHeight * 3 / 2);
  // The time of queuing on this computer; the packet's own time is not used.
  out.presentationTime = queue_->clock().monotonic();
  out.duration = frameDuration;
  (void)bufferQueue_->enqueue(std::move(out));
}

void VirtualCameraSinkFeed::watchDevices(std::shared_ptr<Executor> target,
                                         std::function<void()> onDevicesChanged) {
  // The exchange lets one caller through even if two come at once; a later call's target and
  // callback are ignored.
  if (watching_.exchange(true))
    return;
  devicesListener_ =
      devices_->watchDevices([target = std::move(target), onChange = std::move(onDevicesChanged)] {
        cameraLog().info(devicesChangedNotification);
        target->post([onChange] { onChange(); });
      });
}

std::optional<CameraDeviceSystem::ObjectID>
VirtualCameraSinkFeed::cameraFeedStreamID(CameraDeviceSystem& devices,
                                          CameraDeviceSystem::ObjectID device) {
  const auto streams = devices.streams(device);
  if (!streams)
    return std::nullopt;
  for (const auto stream : *streams) {
    if (devices.streamName(stream) == feedStreamName)
      return stream;
  }
  return std::nullopt;
}

} // namespace tamberlyn
