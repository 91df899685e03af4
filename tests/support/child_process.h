#pragma once
// Child processes for tests that need another user or another process: a forked child runs a
// function and exits with its status; the parent waits for it with a deadline, never by sleeping.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamberlyn::testing {

// Forks; the child runs `body` and exits with what it returns (1 when it throws), without running
// the parent's exit handlers.
pid_t forkChild(const std::function<int()>& body);

// Drops the calling process to `uid` (with the group of the same number and no supplementary
// groups); false when that fails.
bool dropTo(uid_t uid);

// Waits until `pid` exits; its exit status, 128 + the signal that ended it, or nothing when the
// deadline passed (the child is then killed and reaped).
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds deadline);

// Replaces the calling (forked) process with `arguments` (the program first); returns 127 only
// when that failed.
int execArguments(std::vector<std::string> arguments);

// Starts `arguments` (the program first) as the service manager starts a socket-activated
// service: a Unix stream socket listening at `socketPath` (mode 0666) handed over as descriptor 3
// with LISTEN_PID and LISTEN_FDS, standard error into `logFile`. Nothing when the socket could
// not be made.
std::optional<pid_t> startSocketActivated(std::vector<std::string> arguments,
                                          const std::filesystem::path& socketPath,
                                          const std::filesystem::path& logFile);

// Reads everything from `fd` until its writers close it or the deadline passes.
std::optional<std::string> readAll(int fd, std::chrono::milliseconds deadline);

} // namespace tamberlyn::testing
