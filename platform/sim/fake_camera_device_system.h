#pragma once
// An in-process virtual camera: one device with a source and a sink stream whose queue the test
// empties as the camera side would. Thread-safe; listeners run on the thread that changes the
// device list.
#include "platform/camera_device_system.h"

#include <mutex>

namespace tamberlyn {

class FakeCameraDeviceSystem final : public CameraDeviceSystem {
public:
  static constexpr ObjectID deviceID = 41;
  static constexpr ObjectID sourceStreamID = 42;
  static constexpr ObjectID sinkStreamID = 43;

  FakeCameraDeviceSystem(std::string deviceUID, std::string sinkName, std::size_t capacity = 2);

  std::optional<ObjectID> deviceWithUID(const std::string& uid) override;
  std::optional<std::vector<ObjectID>> streams(ObjectID device) override;
  std::optional<std::string> streamName(ObjectID stream) override;
  std::shared_ptr<CameraBufferQueue> copyBufferQueue(ObjectID device, ObjectID stream) override;
  bool startStream(ObjectID device, ObjectID stream) override;
  void stopStream(ObjectID device, ObjectID stream) override;
  std::shared_ptr<void> watchDevices(std::function<void()> onChange) override;

  // Installs or removes the device; listeners hear of it.
  void setDevicePresent(bool present);
  // Makes the next stream start fail.
  void failNextStart();
  // The camera side takes the oldest queued picture.
  std::optional<CameraFrame> take();
  std::size_t queued() const;
  bool streaming() const;
  int starts() const;
  int stops() const;
  int lookups() const;

private:
  class Queue;
  mutable std::mutex mutex_;
  std::string uid_;
  std::string sinkName_;
  std::shared_ptr<Queue> queue_;
  bool present_ = true;
  bool streaming_ = false;
  bool failStart_ = false;
  int starts_ = 0;
  int stops_ = 0;
  int lookups_ = 0;
  std::vector<std::shared_ptr<std::function<void()>>> listeners_;
};

} // namespace tamberlyn
