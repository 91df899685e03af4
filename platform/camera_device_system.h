#pragma once
// The system's camera devices as the virtual-camera feed sees them: devices found by their unique
// id, each with named streams; a sink stream hands out a bounded queue that its camera side
// empties. The camera side lives outside the host's process; its backend belongs to the virtual
// camera component, and tests use the in-process fake.
#include "kit/runtime/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// One picture for the camera: 8-bit NV12, tightly packed (the luma rows, then the interleaved
// chroma rows), stamped on the host's monotonic clock.
struct CameraFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> nv12;
  Duration presentationTime{};
  Duration duration{};
};

// A sink stream's queue of pictures; the camera side takes them out.
class CameraBufferQueue {
public:
  virtual ~CameraBufferQueue() = default;
  virtual std::size_t count() const = 0;
  virtual std::size_t capacity() const = 0;
  // The queue takes the frame; false when it is full (the frame is then dropped).
  virtual bool enqueue(CameraFrame frame) = 0;
};

class CameraDeviceSystem {
public:
  using ObjectID = std::uint32_t;

  virtual ~CameraDeviceSystem() = default;
  virtual std::optional<ObjectID> deviceWithUID(const std::string& uid) = 0;
  // None when the device's stream list cannot be read.
  virtual std::optional<std::vector<ObjectID>> streams(ObjectID device) = 0;
  // None when the name cannot be read.
  virtual std::optional<std::string> streamName(ObjectID stream) = 0;
  // None on error.
  virtual std::shared_ptr<CameraBufferQueue> copyBufferQueue(ObjectID device, ObjectID stream) = 0;
  virtual bool startStream(ObjectID device, ObjectID stream) = 0;
  virtual void stopStream(ObjectID device, ObjectID stream) = 0;
  // `onChange` runs on a thread of the system's each time the list of devices changes, until
  // the returned handle is destroyed.
  virtual std::shared_ptr<void> watchDevices(std::function<void()> onChange) = 0;
};

// A system without the virtual camera: nothing is found and nothing ever changes.
class AbsentCameraDeviceSystem final : public CameraDeviceSystem {
public:
  std::optional<ObjectID> deviceWithUID(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<ObjectID>> streams(ObjectID) override { return std::nullopt; }
  std::optional<std::string> streamName(ObjectID) override { return std::nullopt; }
  std::shared_ptr<CameraBufferQueue> copyBufferQueue(ObjectID, ObjectID) override {
    return nullptr;
  }
  bool startStream(ObjectID, ObjectID) override { return false; }
  void stopStream(ObjectID, ObjectID) override {}
  std::shared_ptr<void> watchDevices(std::function<void()>) override { return nullptr; }
};

} // namespace tamberlyn
