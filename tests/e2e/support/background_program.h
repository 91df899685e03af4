#pragma once
// A program an end-to-end test starts in the background (header-only): its standard output and
// its log (standard error) go to a pipe that a thread of ours reads; stopped by its process id.
#include "tests/platform/support/x_server.h"

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn::test {

class BackgroundProgram {
public:
  // Starts `argv[0]` (a path) with exactly `environment`; check `started()`.
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    auto arguments = detail::argvPointers(argv);
    auto variables = detail::argvPointers(environment);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, arguments.data(),
                    variables.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (pid_ <= 0) {
      pid_ = -1;
      ::close(ends[0]);
      return;
    }
    reader_ = std::jthread([this, fd = ends[0]] {
      char buffer[4096];
      for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
          break;
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
    });
  }
  ~BackgroundProgram() { stop(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }

  // SIGTERM, as a user quits it; the exit status, or -1 when it had to be killed. Close-down
  // limits are checked on virtual time; here it only has to end, well before a deadline no
  // loaded machine reaches.
  int stop() {
    if (pid_ <= 0)
      return exitStatus_;
    ::kill(pid_, SIGTERM);
    exitStatus_ = detail::waitUntil(pid_, SteadyClock::now() + std::chrono::seconds(30));
    if (exitStatus_ == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return exitStatus_;
  }

  // Waits up to `limit` for the program to end by itself; its exit status, or nothing while it
  // still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
      return exitStatus_;
    const int status = detail::waitUntil(pid_, SteadyClock::now() + limit);
    if (status == -1)
      return std::nullopt;
    exitStatus_ = status;
    pid_ = -1;
    return status;
  }

  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // The word after `prefix` in the output, once it has been printed whole.
  std::optional<std::string> wordAfter(std::string_view prefix) const {
    const auto text = output();
    const auto at = text.find(prefix);
    if (at == std::string::npos)
      return std::nullopt;
    const auto start = at + prefix.size();
    const auto end = text.find_first_of(" \n", start);
    if (end == std::string::npos)
      return std::nullopt;
    return text.substr(start, end - start);
  }

private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  mutable std::mutex mutex_;
  std::string output_;
  // Last, so that it is joined before the rest goes.
  std::jthread reader_;
};

} // namespace tamberlyn::test
