// tamberlyn-camera-service: the virtual camera. Serves the camera's device on a socket under
// $XDG_RUNTIME_DIR/tamberlyn/ until SIGTERM or SIGINT, and writes its frames to a loopback video
// device too whenever one exists: a device that appears later is taken at once, one that goes away
// is let go, and the service runs on. Its status answer names the device written to.
//
//   tamberlyn-camera-service [--socket PATH] [--host-executable PATH]... [--loopback
//   LABEL|DEVICE|off]
//
// The loopback device is the one whose card label is LABEL ("Tamberlyn Camera" unless said), as
// `modprobe v4l2loopback card_label="Tamberlyn Camera" exclusive_caps=1` makes it; a path names
// the device itself. Another program's loopback device is never written to.
#include "camera-extension/camera_service.h"
#include "camera-extension/loopback_follower.h"
#include "camera-extension/timerfd_executor.h"
#include "camera-extension/v4l2_loopback_writer.h"
#include "kit/runtime/log.h"
#include "platform/paths.h"

#include <csignal>
#include <iostream>
#include <unistd.h>

namespace {

tamberlyn::MainLoop* runningLoop = nullptr;

void quitOnSignal(int) {
  if (runningLoop)
    runningLoop->quit();
}

int usage() {
  std::cerr << "usage: tamberlyn-camera-service [--socket PATH] [--host-executable PATH]... "
               "[--loopback LABEL|DEVICE|off]\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  using namespace tamberlyn;
  std::optional<std::filesystem::path> socket = CameraIPC::defaultSocketPath();
  std::vector<std::filesystem::path> hosts;
  std::optional<std::string> loopback;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc)
      return usage();
    if (key == "--socket")
      socket = argv[++i];
    else if (key == "--host-executable")
      hosts.emplace_back(argv[++i]);
    else if (key == "--loopback")
      loopback = argv[++i];
    else
      return usage();
  }
  if (!socket) {
    std::cerr << "tamberlyn-camera-service: XDG_RUNTIME_DIR is not set; give --socket\n";
    return 1;
  }
  // The installed host, in the user's Applications folder or the system's.
  if (hosts.empty()) {
    hosts.push_back(Paths::current().userApplications() / "Tamberlyn Host" / "tamberlyn-host");
    hosts.push_back(Paths::applications() / "Tamberlyn Host" / "tamberlyn-host");
  }

  MainLoop loop;
  runningLoop = &loop;
  std::signal(SIGTERM, quitOnSignal);
  std::signal(SIGINT, quitOnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<LoopbackFollower> follower;
  if (loopback != "off") {
    const std::string label =
        loopback ? *loopback : std::string(V4l2LoopbackWriter::defaultCardLabel);
    auto follow = label.starts_with("/") ? LoopbackFollower::forDevice(&loop, label)
                                         : LoopbackFollower::forLabel(&loop, "/dev", label);
    follow.say = [](const std::string& text) {
      std::cerr << "tamberlyn-camera-service: " << text << "\n";
    };
    std::string problem;
    follower = LoopbackFollower::start(std::move(follow), problem);
    if (!follower)
      std::cerr << "tamberlyn-camera-service: " << problem << "\n";
  }

  CameraService::Setup setup;
  setup.queue = &loop;
  setup.timerQueue = std::make_shared<TimerfdExecutor>(loop);
  setup.socketPath = *socket;
  setup.feedPolicy.uid = ::geteuid();
  setup.feedPolicy.hostExecutables = hosts;
  if (follower) {
    setup.onFrameServed = [&follower](const CameraImage& image) { follower->write(image); };
    setup.loopbackDevice = [&follower] {
      const auto device = follower->device();
      return device ? device->string() : std::string();
    };
    setup.serveWithoutClients = true;
  }
  std::string problem;
  auto service = CameraService::start(std::move(setup), problem);
  if (!service) {
    std::cerr << "tamberlyn-camera-service: " << problem << "\n";
    return 1;
  }
  std::cout << "Tamberlyn Camera on " << socket->string() << "\n" << std::flush;
  loop.run();
  service->stop();
  follower.reset();
  runningLoop = nullptr;
  return 0;
}
