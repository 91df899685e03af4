// The device's camera reaching a meeting app: the camera service and the host program run from a
// home and runtime folder of their own, as `make run` starts them; a test meeting app reads the
// service's camera over its socket. Idle, it sees the placeholder; once the device program lends
// its camera, it sees the device's moving bars.
#include "camera-extension/camera_service_client.h"
#include "host/core/host_listener.h"
#include "kit/protocol/json.h"
#include "tests/e2e/support/background_program.h"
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
  const auto bundle = home / "Applications" / "Tamberlyn Host";
  std::filesystem::create_directories(bundle);
  const auto hostExecutable = bundle / "tamberlyn-host";
  std::error_code error;
  // A link saves copying a large sanitized binary; another file system needs the copy.
  std::filesystem::create_hard_link(TAMBERLYN_HOST_PROGRAM, hostExecutable, error);
  if (error)
    std::filesystem::copy_file(TAMBERLYN_HOST_PROGRAM, hostExecutable, error);
  ASSERT_FALSE(error) << error.message();
  // The system picks the port; the host names it in its "listening on port" line.
  std::string port;

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME" &&
        name != "XDG_RUNTIME_DIR" && name != "TAMBERLYN_PORT" && name != "DISPLAY" &&
        name != "DBUS_SYSTEM_BUS_ADDRESS" && name != "DBUS_SESSION_BUS_ADDRESS" &&
        name != "XDG_DOWNLOAD_DIR")
      environment.emplace_back(text);
  }
  // No buses: nothing reaches the desktop's services or the network beyond the listener.
  environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  environment.push_back("XDG_DOWNLOAD_DIR=" + (home / "Downloads").string());
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  environment.push_back("TAMBERLYN_PORT=0");

  {
    test::BackgroundProgram service({TAMBERLYN_CAMERA_SERVICE_PROGRAM}, environment);
    ASSERT_TRUE(service.started());
    const auto socket = runtime / "tamberlyn" / "camera.sock";
    MeetingApp app;
    ASSERT_TRUE(test::eventually([&] { return app.open(socket); }, 10s)) << service.output();
    ASSERT_TRUE(test::eventually([&] { return app.newest().has_value(); }, 10s));
    EXPECT_TRUE(isPlaceholder(app.newest()->image));

    test::BackgroundProgram host({hostExecutable.string()}, environment);
    ASSERT_TRUE(host.started());
    std::optional<std::string> code;
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto text = host.output();
          const auto at = text.find("tamberlyn-device pair --code ");
          if (at == std::string::npos || text.find(HostListener::readyText) == std::string::npos)
            return false;
          const auto listening = text.find("listening on port ");
          if (listening == std::string::npos)
            return false;
          const auto start = at + std::string_view("tamberlyn-device pair --code ").size();
          code = text.substr(start, text.find_first_of(" \n", start) - start);
          const auto digits = listening + std::string_view("listening on port ").size();
          port = text.substr(digits, text.find_first_not_of("0123456789", digits) - digits);
          return !port.empty();
        },
        60s))
        << host.output();
    const std::string state = (home / "device" / "pairing.json").string();
    const auto device = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), TAMBERLYN_DEVICE_TOOL);
      for (const auto& common : {"--port", port.c_str(), "--state", state.c_str(), "--timeout",
                                 "15", "--name", "Camera tablet"})
        arguments.emplace_back(common);
      return test::runProcess(arguments, "", true, 40s);
    };
    ASSERT_EQ(device({"pair", "--code", *code}).status, 0) << host.output();

    // The device lends its camera until the meeting app has seen it, then leaves. The listener
    // keeps its socket from the start, so one dial is enough.
    std::vector<std::string> arguments = {TAMBERLYN_DEVICE_TOOL, "connect", "--seconds", "120",
                                          "--camera"};
    for (const auto& common : {"--port", port.c_str(), "--state", state.c_str(), "--timeout", "15",
                               "--name", "Camera tablet"})
      arguments.emplace_back(common);
    test::BackgroundProgram tablet(arguments, environment);
    ASSERT_TRUE(tablet.started());
    const bool seen = test::eventually(
        [&] {
          const auto frame = app.newest();
          return frame && showsTheDevicePattern(frame->image);
        },
        60s);
    const int lentStatus = tablet.stop();
    const std::string lent = tablet.output();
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
