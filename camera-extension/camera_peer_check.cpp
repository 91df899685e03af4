#include "camera-extension/camera_peer_check.h"

#include "kit/protocol/unique_fd.h"
#include "platform/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// True while the process behind `pidfd` has not exited.
bool stillRunning(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

bool sameFile(const struct stat& running, const std::filesystem::path& file) {
  struct stat installed {};
  return ::stat(file.c_str(), &installed) == 0 && S_ISREG(installed.st_mode) &&
         installed.st_dev == running.st_dev && installed.st_ino == running.st_ino;
}

} // namespace

std::string_view cameraPeerVerdictName(CameraPeerVerdict verdict) {
  switch (verdict) {
  case CameraPeerVerdict::host:
    return "the host";
  case CameraPeerVerdict::otherUser:
    return "another user";
  case CameraPeerVerdict::otherProgram:
    return "another program";
  case CameraPeerVerdict::unverified:
    return "an unverifiable process";
  }
  return "refused";
}

CameraPeerVerdict checkCameraPeer(int connection, const CameraFeedPolicy& policy) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof peer || peer.pid <= 0)
    return CameraPeerVerdict::unverified;
  if (peer.uid != policy.uid)
    return CameraPeerVerdict::otherUser;

  // A handle that stays with the connecting process: the kernel's own where it gives one (never
  // a handle opened by number then), checked to stand for the process the kernel named; the
  // executable is then read while that process still runs.
  const UniqueFd pidfd = pinPeerProcess(connection, peer.pid);
  if (!pidfd)
    return CameraPeerVerdict::unverified;

  const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
  UniqueFd executable(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat running {};
  if (!executable || ::fstat(executable.get(), &running) != 0 || !stillRunning(pidfd.get()))
    return CameraPeerVerdict::unverified;
  for (const auto& file : policy.hostExecutables) {
    if (sameFile(running, file))
      return CameraPeerVerdict::host;
  }
  return CameraPeerVerdict::otherProgram;
}

} // namespace tamberlyn
