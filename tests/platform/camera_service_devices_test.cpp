// The host's camera devices over the camera service's socket: the device and its sink stream
// found by name, frames held back until the stream starts and bounded by the service's credits,
// a meeting app seeing what was queued, and the service going away and coming back.
#include "platform/linux/camera_service_devices.h"
#include "tests/camera-extension/support/private_camera_service.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::runOn;

CameraFrame frame(std::uint8_t value) {
  CameraFrame out;
  out.width = CameraDeviceSource::width;
  out.height = CameraDeviceSource::height;
  out.nv12.assign(std::size_t{CameraDeviceSource::width} * CameraDeviceSource::height * 3 / 2,
                  value);
  return out;
}

class CameraServiceDevicesTest : public ::testing::Test {
protected:
  void startService() { service.start(); }
  void stopService() { service.stop(); }

  // The sink stream of the service's camera, as the host finds it.
  std::optional<CameraDeviceSystem::ObjectID> sinkOf(CameraServiceDevices& devices,
                                                     CameraDeviceSystem::ObjectID device) {
    const auto streams = devices.streams(device);
    if (!streams)
      return std::nullopt;
    for (const auto stream : *streams) {
      if (devices.streamName(stream) == "Tamberlyn Camera Feed")
        return stream;
    }
    return std::nullopt;
  }

  testing::TempFolder folder;
  std::filesystem::path socket = folder.path() / "tamberlyn" / "camera.sock";
  testing::PrivateCameraService service{socket};
};

TEST_F(CameraServiceDevicesTest, FeedsTheSinkStreamAMeetingAppReads) {
  startService();
  CameraServiceDevices devices(socket);
  const auto device = devices.deviceWithUID("com.vellacourt.tamberlyn.camera");
  ASSERT_TRUE(device);
  EXPECT_FALSE(devices.deviceWithUID("another.camera"));
  const auto sink = sinkOf(devices, *device);
  ASSERT_TRUE(sink);
  EXPECT_FALSE(devices.copyBufferQueue(*device, CameraService::sourceStreamObject));
  const auto bufferQueue = devices.copyBufferQueue(*device, *sink);
  ASSERT_TRUE(bufferQueue);
  EXPECT_EQ(bufferQueue->capacity(), std::size_t{CameraDeviceSource::sinkQueueSize});
  // Nothing travels before the stream runs.
  EXPECT_FALSE(bufferQueue->enqueue(frame(1)));

  std::mutex lock;
  std::vector<std::uint8_t> seen;
  CameraServiceClient::Handlers handlers;
  handlers.onSourceFrame = [&](CameraFrameMessage message) {
    std::lock_guard guard(lock);
    seen = std::move(message.image.bytes);
  };
  auto meeting = CameraServiceClient::connect(socket, handlers);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(meeting->startStream(CameraService::sourceStreamObject));

  ASSERT_TRUE(devices.startStream(*device, *sink));
  const auto expected = frame(77).nv12;
  EXPECT_TRUE(bufferQueue->enqueue(frame(77)));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard guard(lock);
        return seen == expected;
      },
      30s));
  // Its credit came back.
  EXPECT_TRUE(eventually([&] { return bufferQueue->count() == 0; }, 30s));
  devices.stopStream(*device, *sink);
  EXPECT_FALSE(bufferQueue->enqueue(frame(2)));
}

// As the host does on each change: the feed stops, and starts again where the device is found.
TEST_F(CameraServiceDevicesTest, AServiceStartedLateOrAgainIsPickedUpAndItsFramesResume) {
  CameraServiceDevices devices(socket);
  std::mutex lock;
  std::optional<CameraDeviceSystem::ObjectID> running; // the sink stream, while it runs
  std::atomic<int> changes{0};
  auto restart = [&] {
    std::lock_guard guard(lock);
    if (running)
      devices.stopStream(1, *running);
    running.reset();
    const auto device = devices.deviceWithUID("com.vellacourt.tamberlyn.camera");
    if (!device)
      return;
    for (const auto stream :
         devices.streams(*device).value_or(std::vector<CameraDeviceSystem::ObjectID>{})) {
      if (devices.streamName(stream) == "Tamberlyn Camera Feed" &&
          devices.startStream(*device, stream))
        running = stream;
    }
  };
  // Like the host, the change is handled on a queue of its own, never on the connection's thread.
  ThreadExecutor main{"main"};
  // Posted before it is counted: once the count is seen, the restart is already on the queue,
  // ahead of whatever is posted after (counted first, a wait on the queue could pass before the
  // restart was posted, which then found the service back by itself).
  auto watching = devices.watchDevices([&] {
    main.post(restart);
    ++changes;
  });
  runOn(main, restart); // the host starts before the service: nothing found

  // What a meeting app on the current service sees, fed by the test as the device would.
  const auto fedAndSeen = [&](std::uint8_t value) {
    std::mutex seenLock;
    std::optional<std::uint8_t> seen;
    CameraServiceClient::Handlers handlers;
    handlers.onSourceFrame = [&](CameraFrameMessage message) {
      std::lock_guard guard(seenLock);
      seen = message.image.bytes.front();
    };
    auto meeting = CameraServiceClient::connect(socket, handlers);
    if (!meeting || !meeting->startStream(CameraService::sourceStreamObject))
      return false;
    const bool shown = eventually(
        [&] {
          {
            std::lock_guard guard(lock);
            if (running) {
              auto queue = devices.copyBufferQueue(1, *running);
              if (queue && queue->count() < queue->capacity())
                (void)queue->enqueue(frame(value));
            }
          }
          std::lock_guard guard(seenLock);
          return seen == value;
        },
        30s);
    meeting.reset();
    return shown;
  };

  startService(); // late
  ASSERT_TRUE(eventually([&] { return changes.load() >= 1; }));
  EXPECT_TRUE(fedAndSeen(60));

  // Killed and started again: said twice (gone, back), and the frames resume. The host handles
  // the first change before the service is back, so only the watch can find it again.
  const int before = changes.load();
  stopService();
  ASSERT_TRUE(eventually([&] { return changes.load() >= before + 1; }));
  runOn(main, [] {});
  startService();
  ASSERT_TRUE(eventually([&] { return changes.load() >= before + 2; }, 15s));
  EXPECT_TRUE(fedAndSeen(90));
  // A service that stays is not said again and again.
  const int settled = changes.load();
  std::this_thread::sleep_for(3 * CameraServiceDevices::firstRetry);
  EXPECT_EQ(changes.load(), settled);
  watching.reset();
  runOn(main, [] {});
}

TEST_F(CameraServiceDevicesTest, AServiceThatGoesAwayIsSaidAndFoundAgain) {
  CameraServiceDevices devices(socket);
  EXPECT_FALSE(devices.answers());
  EXPECT_FALSE(devices.deviceWithUID("com.vellacourt.tamberlyn.camera"));

  startService();
  ASSERT_TRUE(devices.deviceWithUID("com.vellacourt.tamberlyn.camera"));
  std::atomic<int> changes{0};
  auto watching = devices.watchDevices([&] { ++changes; });
  stopService();
  EXPECT_TRUE(eventually([&] { return changes.load() == 1; }));
  EXPECT_FALSE(devices.deviceWithUID("com.vellacourt.tamberlyn.camera"));

  startService();
  EXPECT_TRUE(devices.deviceWithUID("com.vellacourt.tamberlyn.camera"));
  watching.reset();
}

// Frames sent while the service dies fail; none of them may keep a credit, or once the service is
// back fewer frames, then none, could travel at once.
TEST_F(CameraServiceDevicesTest, FramesFlowAgainWhenTheServiceComesBackMidStream) {
  startService();
  CameraServiceDevices devices(socket);
  auto device = devices.deviceWithUID("com.vellacourt.tamberlyn.camera");
  ASSERT_TRUE(device);
  auto sink = sinkOf(devices, *device);
  ASSERT_TRUE(sink);
  const auto bufferQueue = devices.copyBufferQueue(*device, *sink);
  ASSERT_TRUE(bufferQueue);
  ASSERT_TRUE(devices.startStream(*device, *sink));
  EXPECT_TRUE(bufferQueue->enqueue(frame(1)));

  stopService();
  // Whatever the host sends meanwhile goes nowhere and is refused.
  EXPECT_TRUE(eventually([&] { return !bufferQueue->enqueue(frame(2)); }));
  for (int i = 0; i < 2 * CameraDeviceSource::sinkQueueSize; ++i)
    (void)bufferQueue->enqueue(frame(3));

  startService();
  device = devices.deviceWithUID("com.vellacourt.tamberlyn.camera");
  ASSERT_TRUE(device);
  sink = sinkOf(devices, *device);
  ASSERT_TRUE(sink);
  std::mutex lock;
  std::vector<std::uint8_t> seen;
  CameraServiceClient::Handlers handlers;
  handlers.onSourceFrame = [&](CameraFrameMessage message) {
    std::lock_guard guard(lock);
    seen = std::move(message.image.bytes);
  };
  auto meeting = CameraServiceClient::connect(socket, handlers);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(meeting->startStream(CameraService::sourceStreamObject));
  ASSERT_TRUE(devices.startStream(*device, *sink));
  // A full queue's worth at once, then one more once the service handed the credits back.
  for (int i = 0; i < CameraDeviceSource::sinkQueueSize; ++i)
    EXPECT_TRUE(bufferQueue->enqueue(frame(40))) << i;
  EXPECT_TRUE(eventually([&] { return bufferQueue->count() == 0; }, 30s));
  EXPECT_TRUE(bufferQueue->enqueue(frame(90)));
  const auto expected = frame(90).nv12;
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard guard(lock);
        return seen == expected;
      },
      30s));
  devices.stopStream(*device, *sink);
}

} // namespace
} // namespace tamberlyn
