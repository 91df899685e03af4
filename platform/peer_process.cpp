#include "platform/peer_process.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tamberlyn {

std::optional<pid_t> pidfdProcess(int pidfd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Pid:"))
      continue;
    std::string_view value = std::string_view(line).substr(4);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    pid_t pid = 0;
    const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (problem != std::errc() || pid <= 0)
      return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

UniqueFd pinPeerProcess(int connection, pid_t pid) {
  int value = -1;
  socklen_t length = sizeof value;
  UniqueFd pidfd;
  const bool given = ::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &value, &length) == 0;
  if (given && value >= 0)
    pidfd.reset(value);
  else if (!given && errno == ENOPROTOOPT)
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  else
    return {}; // the connecting process is gone: another with its number is never taken for it
  // The handle must stand for the very process the kernel named as the peer.
  if (!pidfd || pidfdProcess(pidfd.get()) != pid)
    return {};
  return pidfd;
}

} // namespace tamberlyn
