// The service following its loopback device through a fake device folder: a device with our
// label that appears after the service started is taken at once and written to, another
// program's never is, one that vanishes mid-stream is let go while the service keeps serving, and
// the status answer names the device written to throughout.
#include "camera-extension/camera_service_client.h"
#include "camera-extension/loopback_follower.h"
#include "tests/camera-extension/support/private_camera_service.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::runOn;
using testing::TempFolder;

class LoopbackFollowerTest : public ::testing::Test {
protected:
  LoopbackFollowerTest() {
    fs::create_directories(dev);
    fs::create_directories(labels);
  }
  ~LoopbackFollowerTest() override {
    service.stop();
    runOn(service.queue(), [this] { follower.reset(); });
  }

  // The fake folder's devices answer with the card label kept beside them; written frames land
  // in the file.
  LoopbackFollower::Setup setup() {
    LoopbackFollower::Setup setup;
    setup.queue = &service.queue();
    setup.folder = dev;
    setup.find = [this] {
      return V4l2LoopbackWriter::find(dev, "Tamberlyn Camera", [this](const fs::path& device) {
        std::ifstream in(labels / device.filename());
        std::string label;
        if (!std::getline(in, label))
          return std::optional<v4l2_capability>();
        v4l2_capability capability{};
        std::memcpy(capability.driver, "v4l2 loopback", 13);
        std::memcpy(capability.card, label.data(), std::min(label.size(), sizeof capability.card));
        capability.capabilities = V4L2_CAP_VIDEO_OUTPUT;
        return std::optional<v4l2_capability>(capability);
      });
    };
    setup.open = [](const fs::path& device, std::string&) {
      return V4l2LoopbackWriter::over(device,
                                      UniqueFd(::open(device.c_str(), O_WRONLY | O_CLOEXEC)));
    };
    return setup;
  }
  void appear(const std::string& name, const std::string& label) {
    std::ofstream(labels / name) << label << "\n";
    std::ofstream(dev / name);
  }
  std::uintmax_t written(const std::string& name) {
    std::error_code error;
    const auto size = fs::file_size(dev / name, error);
    return error ? 0 : size;
  }
  std::optional<std::string> status() { return client->loopbackDevice(); }

  TempFolder folder;
  fs::path dev = folder.path() / "dev";
  fs::path labels = folder.path() / "labels";
  testing::PrivateCameraService service{folder.path() / "camera.sock"};
  std::unique_ptr<LoopbackFollower> follower;
  std::unique_ptr<CameraServiceClient> client;
};

TEST_F(LoopbackFollowerTest, TakesOurDeviceWhenItAppearsAndLetsGoWhenItVanishes) {
  follower = runOn(service.queue(), [this] {
    std::string problem;
    auto started = LoopbackFollower::start(setup(), problem);
    EXPECT_TRUE(started) << problem;
    return started;
  });
  ASSERT_TRUE(follower);
  service.start(fs::read_symlink("/proc/self/exe"), [this](CameraService::Setup& setup) {
    setup.onFrameServed = [this](const CameraImage& image) { follower->write(image); };
    setup.loopbackDevice = [this] {
      const auto device = follower->device();
      return device ? device->string() : std::string();
    };
    setup.serveWithoutClients = true;
  });
  client = CameraServiceClient::connect(folder.path() / "camera.sock", {});
  ASSERT_TRUE(client);
  EXPECT_EQ(status(), "");

  // Another program's device, then ours: only ours is written.
  appear("video1", "Studio Camera");
  appear("video3", "Tamberlyn Camera");
  ASSERT_TRUE(eventually([&] { return status() == (dev / "video3").string(); }));
  const auto frame = std::uintmax_t{CameraDeviceSource::width} * CameraDeviceSource::height * 3 / 2;
  EXPECT_TRUE(eventually([&] { return written("video3") >= 2 * frame; }));
  EXPECT_EQ(written("video1"), 0u);

  // It vanishes mid-stream: let go, and the service answers on.
  fs::remove(dev / "video3");
  EXPECT_TRUE(eventually([&] { return status() == ""; }));
  EXPECT_TRUE(client->isOpen());

  // The module comes back with our device under another number.
  appear("video5", "Tamberlyn Camera");
  EXPECT_TRUE(eventually([&] { return status() == (dev / "video5").string(); }));
  EXPECT_TRUE(eventually([&] { return written("video5") >= frame; }));
  EXPECT_EQ(written("video1"), 0u);
}

TEST_F(LoopbackFollowerTest, AFolderThatCannotBeWatchedIsSaid) {
  auto bad = setup();
  bad.folder = folder.path() / "missing";
  std::string problem;
  EXPECT_FALSE(runOn(service.queue(), [&] { return LoopbackFollower::start(bad, problem); }));
  EXPECT_NE(problem.find("missing"), std::string::npos) << problem;
}

} // namespace
} // namespace tamberlyn
