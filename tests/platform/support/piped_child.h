#pragma once
// A program with pipes on its standard input and output for integration tests (header-only), its
// standard error discarded; stopped by its process id.
#include "tests/platform/support/x_server.h"

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamberlyn::test {

class PipedChild {
public:
  static std::unique_ptr<PipedChild> start(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto pointers = detail::argvPointers(argv);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return nullptr;
    }
    auto child = std::make_unique<PipedChild>();
    child->pid_ = pid;
    child->in_ = in[1];
    child->out_ = out[0];
    return child;
  }
  ~PipedChild() {
    ::close(in_);
    ::close(out_);
    detail::stop(pid_);
  }

  pid_t pid() const { return pid_; }

  void write(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const auto wrote = ::write(in_, text.data(), text.size());
  }
  // The next line of output, waiting at most `timeout`.
  std::optional<std::string>
  readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      pollfd descriptor{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[512];
      const auto got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A private session bus, on which the accessibility bus starts when first asked, exported in
// DBUS_SESSION_BUS_ADDRESS with NO_AT_BRIDGE cleared so that toolkits join it; nothing, with
// `problem` set, when a piece (python3 for the test windows included) is missing or the bus does
// not start.
inline std::unique_ptr<PipedChild> startAccessibilityBus(std::string& problem) {
  for (const char* path :
       {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher", "/usr/bin/python3"}) {
    if (::access(path, X_OK) != 0) {
      problem = std::string(path) + " is missing (scripts/install-deps installs it)";
      return nullptr;
    }
  }
  auto bus = PipedChild::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = bus ? bus->readLine() : std::nullopt;
  if (!address) {
    problem = "the session bus did not start";
    return nullptr;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  ::unsetenv("NO_AT_BRIDGE");
  return bus;
}

} // namespace tamberlyn::test
