#pragma once
// The process at the other end of a connected Unix socket, held by a handle that stays with that
// very process, for the checks that decide whether a local peer may be served.
#include "kit/protocol/unique_fd.h"

#include <optional>
#include <sys/types.h>

namespace tamberlyn {

// A handle of the process at the other end of the connected Unix socket `connection`, whose
// number the kernel gave as `pid`, that stays with that process. Where the kernel hands over the
// connecting process's own handle (SO_PEERPIDFD) only that one is used, whatever its answer; on
// a kernel without it, a handle is opened by number, which leaves a race: a connecting process
// that exits and whose number is reused before this call is taken for the new process (the
// caller's start-time check cannot tell them apart). Invalid when no handle names `pid`.
UniqueFd pinPeerProcess(int connection, pid_t pid);

// The process number a pidfd stands for, from the kernel's description of it; nothing when it
// has exited or is not one.
std::optional<pid_t> pidfdProcess(int pidfd);

} // namespace tamberlyn
