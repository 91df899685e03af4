#pragma once
// Follows the camera's loopback video device as it comes and goes: watches the device folder
// (inotify), opens a device with our card label as soon as it appears or becomes ours to open
// (udev gives it its owner and mode just after it appears), and lets go of one that disappears,
// so a module loaded after the service started, or unloaded and loaded again, needs no restart.
// Confined to its queue.
#include "camera-extension/v4l2_loopback_writer.h"
#include "kit/runtime/asio_executor.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class LoopbackFollower {
public:
  struct Setup {
    AsioExecutor* queue = nullptr;
    // The folder the devices appear in.
    std::filesystem::path folder{"/dev"};
    // Our device in `folder` now, if any.
    std::function<std::optional<std::filesystem::path>()> find;
    // Opens it for writing; nothing, with the problem said, when it cannot.
    std::function<std::unique_ptr<V4l2LoopbackWriter>(const std::filesystem::path&, std::string&)>
        open;
    // Said once per device taken or let go, and once per problem.
    std::function<void(const std::string&)> say;
  };

  // Our device labelled `label` in `folder`, opened as a loopback writer.
  static Setup forLabel(AsioExecutor* queue, std::filesystem::path folder, std::string label);
  // The one device at `device`, whatever its label.
  static Setup forDevice(AsioExecutor* queue, std::filesystem::path device);

  // Watches and takes the device if it is there; nothing, with `problem` said, when the folder
  // cannot be watched.
  static std::unique_ptr<LoopbackFollower> start(Setup setup, std::string& problem);
  ~LoopbackFollower();

  // Writes the frame to the device, if one is open; a device that went away is let go.
  void write(const CameraImage& image);
  // The device written to now.
  std::optional<std::filesystem::path> device() const;

  struct Watch;

private:
  explicit LoopbackFollower(Setup setup);
  void changed();
  void letGo(const std::string& why);

  Setup setup_;
  std::unique_ptr<V4l2LoopbackWriter> writer_;
  std::shared_ptr<Watch> watch_;
  std::string lastProblem_;
};

} // namespace tamberlyn
