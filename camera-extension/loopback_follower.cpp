/*
 * Keeps a writer open on a loopback video device that may come and go, by watching the device's
 * folder with inotify. Events lead to changed(), which drops a writer whose device has gone and,
 * when none is held, looks for a device and tries to open it. write() passes images to the current
 * writer and drops them while there is none. Nothing is locked: the watch runs on the queue's
 * context, so the other calls belong there too.
 */
#include "camera-extension/loopback_follower.h"

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;

// The inotify descriptor on the follower's queue; it outlives the follower only until the read in
// flight is cancelled.
struct LoopbackFollower::Watch : std::enable_shared_from_this<Watch> {
  explicit Watch(asio::io_context& context) : descriptor(context) {}

  void wait() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const asio::error_code& error) {
                            // Closing the descriptor does not recall a handler that is already
                            // queued, so the cleared owner is what keeps it off a destroyed
                            // follower.
                            if (error || !self->owner)
                              return;
                            // The events only say "look again": drain them all, then look once.
                            alignas(inotify_event) char buffer[4096];
                            // The descriptor is non-blocking, so read() fails once no events are
                            // left, which ends the loop.
                            while (::read(self->descriptor.native_handle(), buffer, sizeof buffer) >
                                   0) {
                            }
                            self->owner->changed();
                            if (self->owner)
                              self->wait();
                          });
  }

  asio::posix::stream_descriptor descriptor;
  // Not owned; the follower's destructor sets it to null.
  LoopbackFollower* owner = nullptr;
};

LoopbackFollower::Setup LoopbackFollower::forLabel(AsioExecutor* queue, fs::path folder,
                                                   std::string label) {
  Setup setup;
  setup.queue = queue;
  setup.folder = folder;
  // The label is looked up afresh on each try, so the device may come back under another path.
  setup.find = [folder, label] { return V4l2LoopbackWriter::find(folder, label); };
  setup.open = [](const fs::path& device, std::string& problem) {
    return V4l2LoopbackWriter::open(device, problem);
  };
  return setup;
}

LoopbackFollower::Setup LoopbackFollower::forDevice(AsioExecutor* queue, fs::path device) {
  Setup setup;
  setup.queue = queue;
  // The parent folder is watched because inotify cannot watch a file that does not exist yet: for
  // /dev/video10 that is /dev.
  setup.folder = device.parent_path();
  setup.find = [device]() -> std::optional<fs::path> {
    std::error_code error;
    // With the error argument, a path that cannot be checked counts as absent instead of throwing.
    if (fs::exists(device, error))
      return device;
    return std::nullopt;
  };
  setup.open = [](const fs::path& path, std::string& problem) {
    return V4l2LoopbackWriter::open(path, problem);
  };
  return setup;
}

LoopbackFollower::LoopbackFollower(Setup setup) : setup_(std::move(setup)) {}

std::unique_ptr<LoopbackFollower> LoopbackFollower::start(Setup setup, std::string& problem) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    problem = "cannot watch for video devices: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Created, removed, renamed in or out, or given another owner or mode (udev, just after it
  // appears).
  if (::inotify_add_watch(fd, setup.folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    problem = "cannot watch " + setup.folder.string() + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<LoopbackFollower> follower(new LoopbackFollower(std::move(setup)));
  follower->watch_ = std::make_shared<Watch>(follower->setup_.queue->context());
  // The descriptor owns `fd` from here on and closes it.
  follower->watch_->descriptor.assign(fd);
  follower->watch_->owner = follower.get();
  follower->watch_->wait();
  // A device that was there before the watch causes no event, so it needs this first look. Looking
  // only after the watch is set means that one appearing in between is not missed. Finding none is
  // no failure; the follower waits.
  follower->changed();
  return follower;
}

LoopbackFollower::~LoopbackFollower() {
  if (watch_) {
    watch_->owner = nullptr;
    asio::error_code ignored;
    watch_->descriptor.close(ignored);
  }
}

void LoopbackFollower::letGo(const std::string& why) {
  if (!writer_)
    return;
  if (setup_.say)
    setup_.say("let go of " + writer_->device().string() + ": " + why);
  writer_.reset();
}

// While the writer's device exists this returns without searching, so unrelated changes in the
// folder cost one existence check.
void LoopbackFollower::changed() {
  std::error_code error;
  if (writer_ && !fs::exists(writer_->device(), error))
    letGo("it is gone");
  if (writer_)
    return;
  const auto device = setup_.find ? setup_.find() : std::nullopt;
  if (!device)
    return;
  std::string problem;
  writer_ = setup_.open(*device, problem);
  if (writer_) {
    // Forgetting the old problem lets the same one be reported again if the device is lost later.
    lastProblem_.clear();
    if (setup_.say)
      setup_.say("writing to " + device->string());
  } else if (problem != lastProblem_) {
    // Said once: udev may still be giving it to us, and the next change tries again.
    lastProblem_ = problem;
    if (setup_.say)
      setup_.say(problem);
  }
}

// A failed write drops the writer only if the device's path is gone; otherwise just this image is
// lost and the next goes to the same writer.
void LoopbackFollower::write(const CameraImage& image) {
  if (!writer_ || writer_->write(image))
    return;
  std::error_code error;
  if (!fs::exists(writer_->device(), error))
    letGo("it is gone");
}

std::optional<fs::path> LoopbackFollower::device() const {
  if (!writer_)
    return std::nullopt;
  return writer_->device();
}

} // namespace tamberlyn
