// The device's camera reaching a meeting app: the camera service and the host program run from a
// home and runtime folder of their own, as `make run` starts them; a test meeting app reads the
// service's camera over its socket. Idle, it sees the placeholder; once the device program lends
// its camera, it sees the device's moving bars.
#include "camera-extension/camera_service_client.h"
#include "host/core/host_listener.h"
#include "kit/protocol/json.h"
#include "tests/e2e/support/background_program.h"
#include "tests/e2e/support/host_program.h"
#include "tests/e2e/support/loopback_host.h"
#include "tests/platform/support/x_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <thread>

extern char** environ;

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// The newest frame a meeting app received.
class MeetingApp {
public:
  bool open(const std::filesystem::path& socket) {
    CameraServiceClient::Handlers handlers;
    handlers.onSourceFrame = [this](CameraFrameMessage frame) {
      std::lock_guard guard(lock_);
      newest_ = std::move(frame);
    };
    client_ = CameraServiceClient::connect(socket, handlers);
    if (!client_)
      return false;
    const auto status = client_->startStream(2);
    return status && status->running;
  }
  std::optional<CameraFrameMessage> newest() {
    std::lock_guard guard(lock_);
    return newest_;
  }

private:
  std::mutex lock_;
  std::optional<CameraFrameMessage> newest_;
  std::unique_ptr<CameraServiceClient> client_;
};

bool isPlaceholder(const CameraImage& image) {
  return image.width == 1280 && image.height == 720 &&
         std::all_of(image.bytes.begin(), image.bytes.begin() + 1280 * 720,
                     [](std::uint8_t luma) { return luma == 24; }) &&
         image.bytes[1280 * 720] == 140 && image.bytes[1280 * 720 + 1] == 124;
}

// The device program's camera: eight vertical bars of luma from 32 up in steps of 24, and Cr
// falling from top to bottom.
bool showsTheDevicePattern(const CameraImage& image) {
  if (image.width != 1280 || image.height != 720)
    return false;
  const auto row = image.bytes.begin() + 360 * 1280;
  const auto [darkest, brightest] = std::minmax_element(row, row + 1280);
  const std::size_t chroma = 1280 * 720;
  const int topCr = image.bytes[chroma + 20 * 1280 + 641];
  const int bottomCr = image.bytes[chroma + 340 * 1280 + 641];
  return *darkest < 60 && *brightest > 170 && topCr > bottomCr + 50;
}

TEST(CameraEndToEnd, AMeetingAppSeesThePlaceholderThenTheDevicesCamera) {
  const auto home =
      std::filesystem::temp_directory_path() / ("tamberlyn-camera-home-" + Uuid::random().text());
  const auto runtime = home / "run";
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  // No display: the camera path needs none.
  const test::HostProgramPlace place{.runtime = runtime, .display = false};
  const auto environment = test::hostProgramEnvironment(home, place);

  {
    test::BackgroundProgram service({TAMBERLYN_CAMERA_SERVICE_PROGRAM}, environment);
    ASSERT_TRUE(service.started());
    const auto socket = runtime / "tamberlyn" / "camera.sock";
    MeetingApp app;
    ASSERT_TRUE(test::eventually([&] { return app.open(socket); }, 10s)) << service.output();
    ASSERT_TRUE(test::eventually([&] { return app.newest().has_value(); }, 10s));
    EXPECT_TRUE(isPlaceholder(app.newest()->image));

    test::HostProgram host(home, {}, place);
    ASSERT_TRUE(host.started()) << host.output();
    test::DeviceProgram tablet(home, "Camera tablet", "15", 40s);
    tablet.pairWith(host);
    ASSERT_FALSE(HasFatalFailure());

    // The device lends its camera until the meeting app has seen it, then leaves. The listener
    // keeps its socket from the start, so one dial is enough.
    const auto lending = tablet.start({"connect", "--seconds", "120", "--camera"}, environment);
    ASSERT_TRUE(lending);
    const bool seen = test::eventually(
        [&] {
          const auto frame = app.newest();
          return frame && showsTheDevicePattern(frame->image);
        },
        60s);
    const int lentStatus = lending->stop();
    const std::string lent = lending->output();
    EXPECT_TRUE(seen) << lent << host.output();
    EXPECT_EQ(lentStatus, 0) << lent;
    EXPECT_NE(lent.find("camera packets: "), std::string::npos) << lent;
    // Once the device has gone, the placeholder returns within half a second of the last frame.
    EXPECT_TRUE(test::eventually(
        [&] {
          const auto frame = app.newest();
          return frame && isPlaceholder(frame->image);
        },
        10s))
        << "newest frame " << app.newest()->sequence << ", luma "
        << int{app.newest()->image.bytes[360 * 1280 + 640]} << "\n"
        << host.output();
    EXPECT_EQ(host.stop(), 0) << host.output();
    EXPECT_EQ(service.stop(), 0);
  }
  std::filesystem::remove_all(home);
}

} // namespace
} // namespace tamberlyn
