#pragma once
// Keeps a socket out of the programs this process starts. The socket library opens and accepts
// sockets without close-on-exec, so a child (a helper tool, a relaunch) would hold them open: a
// held listening socket keeps the host from listening on its port again after a restart.
#include <fcntl.h>

namespace tamberlyn {

inline void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace tamberlyn
