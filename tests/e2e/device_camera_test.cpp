// The device's camera end to end: tamberlyn-device lends a moving test pattern as its camera;
// the host's preview goes live and the virtual camera receives letterboxed 1280 × 720 pictures.
#include "host/camera/camera_preview.h"
#include "host/camera/virtual_camera_sink_feed.h"
#include "host/core/meeting_devices_queue.h"
#include "platform/sim/fake_camera_device_system.h"
#include "tests/e2e/support/background_program.h"
#include "tests/e2e/support/loopback_host.h"

#include <future>
#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable; the test reads it to hand its own
// environment on to the device tool.
extern char** environ;

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(DeviceCamera, TheDeviceCameraGoesLiveAndReachesTheVirtualCamera) {
  const auto camera = std::make_shared<FakeCameraDeviceSystem>(
      std::string(VirtualCameraSinkFeed::cameraDeviceUID),
      std::string(VirtualCameraSinkFeed::feedStreamName), 2);
  // Declared before the feed and the host, so it is destroyed after both, even when an ASSERT
  // returns early.
  ThreadExecutor cameraQueue{std::string(VirtualCameraSinkFeed::queueLabel)};
  const auto preview = std::make_shared<CameraPreview>();
  std::shared_ptr<VirtualCameraSinkFeed> feed;
  testing::LoopbackHost host([&](HostController::Setup& setup) {
    // The queue lives on the test's stack, so the shared_ptr gets a deleter that does nothing; an
    // ordinary one would delete a local variable.
    feed = VirtualCameraSinkFeed::create(std::shared_ptr<Executor>(&cameraQueue, [](Executor*) {}),
                                         meetingDevicesQueue(), camera);
    setup.services.cameraRenderer = preview;
    setup.services.virtualCamera = feed;
  });
  ASSERT_TRUE(host.waitForKeys(1));

  const auto state = host.folder / "device" / "pairing.json";
  const std::string tool = std::string(TAMBERLYN_DEVICE_TOOL) + " ";
  // The state path is quoted because it becomes part of one command string; the argument vector
  // further down passes the same path bare, as an element of its own.
  const std::string common =
      "--port " + std::to_string(host.port) + " --state '" + state.string() + "' --timeout 10";
  const auto paired =
      testing::runCommand(tool + "pair --code " + host.openInvitation(false) + " " + common);
  ASSERT_EQ(paired.status, 0) << paired.output;
  ASSERT_TRUE(host.waitForKeys(2));

  // The device lends its camera until the checks below have seen what they wait for.
  std::vector<std::string> arguments = {
      TAMBERLYN_DEVICE_TOOL,     "connect", "--camera",     "--seconds", "120", "--port",
      std::to_string(host.port), "--state", state.string(), "--timeout", "10"};
  std::vector<std::string> environment;
  // The array has no count; a null pointer marks its end.
  for (char** variable = environ; *variable; ++variable)
    environment.emplace_back(*variable);
  // The waits before stop() add up to at most 20 + 20 + 20 + 10 = 70 seconds, which fits within
  // the 120 passed as --seconds.
  test::BackgroundProgram connected(arguments, environment);
  ASSERT_TRUE(connected.started());
  EXPECT_TRUE(eventually([&] { return preview->renderer().isLive(); }, 20s));
  EXPECT_TRUE(eventually([&] { return camera->streaming(); }, 20s));
  // Kept outside the lambda so the count carries over from one poll to the next; each poll empties
  // what the camera holds and may find fewer than five pictures.
  int frames = 0;
  EXPECT_TRUE(eventually(
      [&] {
        while (auto frame = camera->take()) {
          EXPECT_EQ(frame->width, 1280);
          EXPECT_EQ(frame->height, 720);
          // NV12 has one luma byte per pixel and half as many chroma bytes: 921600 + 460800 =
          // 1382400.
          EXPECT_EQ(frame->nv12.size(), 1280u * 720u * 3u / 2u);
          ++frames;
        }
        return frames >= 5;
      },
      20s))
      << frames << " pictures";
  // The preview's picture is the device's own size.
  EXPECT_TRUE(eventually([&] { return preview->renderer().picture() != nullptr; }, 10s));
  // A failed EXPECT doesn't end the test, so the picture can still be null here.
  if (const auto picture = preview->renderer().picture()) {
    EXPECT_EQ(picture->width(), 640);
    EXPECT_EQ(picture->height(), 360);
  }
  const int status = connected.stop();
  const std::string output = connected.output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("camera packets: "), std::string::npos) << output;
  EXPECT_NE(output.find("frames control: "), std::string::npos) << output;
  // The session ended: its camera left the preview and the feed stopped.
  EXPECT_TRUE(eventually([&] { return !preview->renderer().lastFrame(); }, 10s));
  EXPECT_TRUE(eventually([&] { return !camera->streaming(); }, 10s));
}

} // namespace
} // namespace tamberlyn
