/*
 * Runs test code or whole programs in forked children and collects their exit status or output
 * within a deadline. Starting a service makes the listening socket in the parent, then forks a
 * child that arranges its descriptors and environment and replaces itself with the program. The
 * caller owns the returned pid and should pass it to the wait once, which reaps the child even
 * when time runs out. Waiting and reading share one polling loop against a fixed end time.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlyn::testing {

namespace {

// A pidfd becomes readable when its process exits, which lets the wait use poll with a timeout.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Polls `fd` for `events` until the deadline; false when it passed.
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll continues with the time left instead of
    // starting over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

} // namespace

int execArguments(std::vector<std::string> arguments) {
  // The pointers lead into the strings of `arguments`, which must therefore stay alive and
  // unchanged until execv.
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

std::optional<pid_t> startSocketActivated(std::vector<std::string> arguments,
                                          const std::filesystem::path& socketPath,
                                          const std::filesystem::path& logFile) {
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (listening < 0 ||
      ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath.c_str(), 0666) != 0 || ::listen(listening, 16) != 0) {
    if (listening >= 0)
      ::close(listening);
    return std::nullopt;
  }
  const pid_t child = forkChild([&] {
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDERR_FILENO);
    // Descriptor 3 without close-on-exec (dup2 onto itself would keep the flag).
    if (listening == 3)
      ::fcntl(3, F_SETFD, 0);
    else
      ::dup2(listening, 3);
    // LISTEN_PID must name the process that takes the socket, so it is set after the fork; exec
    // keeps the pid.
    const std::string pid = std::to_string(::getpid());
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    return execArguments(std::move(arguments));
  });
  ::close(listening);
  if (child <= 0)
    return std::nullopt;
  return child;
}

pid_t forkChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  int status = 1;
  // An exception must not leave this function in the child, or it would unwind into its copy of
  // the parent's test run.
  try {
    status = body();
  } catch (...) {
    status = 1;
  }
  ::_exit(status);
}

bool dropTo(uid_t uid) {
  // Groups go first and the user last, because giving up root also gives up the right to change
  // groups.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid;
}

std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds deadline) {
  // A failed fork's -1 must never reach kill(): it would signal every process we may signal.
  if (pid <= 0)
    return std::nullopt;
  const int pidfd = pidfdOpen(pid);
  const bool exited =
      pidfd >= 0 && pollUntil(pidfd, POLLIN, std::chrono::steady_clock::now() + deadline);
  if (pidfd >= 0)
    ::close(pidfd);
  // The child has not been reaped yet, so its pid can't have passed to another process.
  if (!exited)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited)
    return std::nullopt;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::optional<std::string> readAll(int fd, std::chrono::milliseconds deadline) {
  // One end time covers the whole read, so a slow trickle of data can't extend it. Text gathered
  // before a timeout is dropped.
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!pollUntil(fd, POLLIN, end))
      return std::nullopt;
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

} // namespace tamberlyn::testing
