/*
 * The constructor starts the server with a pipe on descriptor 3 and blocks until the server writes
 * its display number there, which also tells that it is ready for clients. Without a complete
 * number, `display()` stays empty and `running()` is false, but a child that did start is still
 * stopped by the destructor.
 */
#pragma once
// A private Xvfb for the benchmarks that capture a screen (header-only): started on a display
// number it picks itself, DISPLAY set, stopped by its process id.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamberlyn::bench {

class BenchXvfb {
public:
  explicit BenchXvfb(const std::string& screen) {
    int ends[2];
    // Both ends close on exec, so the server inherits only the copy made at descriptor 3.
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {
        "/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> pointers;
    for (auto& argument : argv)
      pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // With the parent's write end closed, a server that exits early gives end of file here instead
    // of a full wait.
    std::string number;
    // The number may come in pieces, so reading goes on until the newline: "1" and then "2\n" give
    // ":12". The 15 s limit applies to each wait, not to the whole loop.
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      pollfd descriptor{ends[0], POLLIN, 0};
      if (::poll(&descriptor, 1, 15'000) <= 0)
        break;
      char buffer[16];
      const auto got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0)
        break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (number.find('\n') == std::string::npos)
      return;
    number.erase(number.find('\n'));
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~BenchXvfb() {
    // Skipped when nothing was started, as `kill` with -1 would reach far beyond this server.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BenchXvfb(const BenchXvfb&) = delete;
  BenchXvfb& operator=(const BenchXvfb&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

} // namespace tamberlyn::bench
