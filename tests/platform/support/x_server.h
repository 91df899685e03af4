#pragma once
// A private X server for integration tests (header-only, so that every test folder can use it):
// Xvfb on a display number it picks itself, stopped by its process id. Under CI=true a missing Xvfb
// is a failure, elsewhere the test is skipped.
#include "tests/support/ci.h"
#include "tests/support/piped_child.h"
#include "tests/support/waiting.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tamberlyn::test {

using SteadyClock = std::chrono::steady_clock;

class XvfbServer {
public:
  // Starts the server and sets DISPLAY; nothing (with `problem` set) when it cannot. `screen` is
  // the framebuffer, WIDTHxHEIGHTxDEPTH: as large as any monitor a test adds, since Xvfb cannot
  // grow it later.
  // `extra` arguments go to the server as they are (an "-auth" file, say).
  static std::optional<XvfbServer> start(std::string& problem,
                                         const std::string& screen = "1280x800x24",
                                         const std::vector<std::string>& extra = {});
  XvfbServer(XvfbServer&& other) noexcept;
  XvfbServer& operator=(XvfbServer&&) = delete;
  ~XvfbServer();

  const std::string& displayName() const { return display_; }

private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

// True when the environment says this is a CI run, where every service must be there.
using testing::runningInCI;

struct ProcessResult {
  int status = -1; // exit status, or -1 when it did not end in time or could not start
  std::string output;
};

// Runs `argv` (no shell) with `input` on its standard input and waits at most `timeout`. When
// `captureOutput` is false, standard output goes to /dev/null (for programs that leave a child
// behind holding it).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         bool captureOutput,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One bounded wait for the whole suite.
using testing::eventually;

namespace detail {

// Waits for `pid` until `deadline`; the exit status, or -1 when it is still running.
inline int waitUntil(pid_t pid, SteadyClock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (done < 0)
      return -1;
    if (SteadyClock::now() >= deadline)
      return -1;
    struct timespec pause {
      0, 2'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

inline void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (waitUntil(pid, SteadyClock::now() + std::chrono::seconds(3)) == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

inline std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& argument : argv)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace detail

inline std::optional<XvfbServer> XvfbServer::start(std::string& problem,
                                                   const std::string& screen,
                                                   const std::vector<std::string>& extra) {
  const std::string binary = "/usr/bin/Xvfb";
  if (::access(binary.c_str(), X_OK) != 0) {
    problem = "Xvfb is not installed (scripts/install-deps installs it)";
    return std::nullopt;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    problem = std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end goes to descriptor 3 without close-on-exec, where -displayfd finds it.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {binary, "-displayfd", "3",         "-noreset", "-screen",
                                   "0",    screen,       "-nolisten", "tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pointers = detail::argvPointers(argv);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, binary.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    problem = std::strerror(spawned);
    return std::nullopt;
  }

  // Xvfb writes the display number and a newline once it accepts clients.
  std::string number;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd descriptor{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[16];
    const auto got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0)
      break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  if (number.find('\n') == std::string::npos) {
    detail::stop(pid);
    problem = "Xvfb did not announce its display";
    return std::nullopt;
  }
  number.erase(number.find('\n'));
  std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  return XvfbServer(pid, std::move(display));
}

inline XvfbServer::XvfbServer(XvfbServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

inline XvfbServer::~XvfbServer() {
  if (pid_ > 0)
    detail::stop(pid_);
}

inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                                bool captureOutput, std::chrono::milliseconds timeout) {
  ProcessResult result;
  // A program that ends before reading all its input must not end the test with it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (!::tamberlyn::testing::openPipes(in, out))
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (captureOutput)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
    return result;
  }
  const auto deadline = SteadyClock::now() + timeout;
  // Feeding the input and reading the output together, so a large value never deadlocks.
  std::size_t fed = 0;
  int inFd = in[1];
  int outFd = out[0];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  while ((inFd >= 0 || outFd >= 0) && SteadyClock::now() < deadline) {
    pollfd descriptors[2] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}};
    ::poll(descriptors, 2, 50);
    if (inFd >= 0 && (descriptors[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const auto wrote = ::write(inFd, input.data() + fed, input.size() - fed);
      if (wrote > 0)
        fed += static_cast<std::size_t>(wrote);
      if (wrote < 0 && errno != EAGAIN)
        fed = input.size();
      if (fed == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (outFd >= 0 && (descriptors[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[65536];
      const auto got = ::read(outFd, buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(outFd);
        outFd = -1;
      }
    }
  }
  if (inFd >= 0)
    ::close(inFd);
  if (outFd >= 0)
    ::close(outFd);
  result.status = detail::waitUntil(pid, deadline);
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return result;
}

// A fixture whose suite shares one private X server. Without Xvfb its tests skip, except under
// CI, where they fail. Each suite passes itself as `Suite` so that it gets a server of its own.
template <typename Suite> class XvfbTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { startServer("1280x800x24"); }
  static void startServer(const std::string& screen) {
    std::string problem;
    if (auto started = XvfbServer::start(problem, screen)) {
      server_ = std::make_unique<XvfbServer>(std::move(*started));
    }
    problem_ = problem;
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Derived fixtures call this first and return when it skipped or failed.
  void SetUp() override {
    if (!server_) {
      if (runningInCI())
        FAIL() << problem_;
      GTEST_SKIP() << problem_;
    }
  }
  bool serverMissing() const { return IsSkipped() || HasFatalFailure(); }

  static inline std::unique_ptr<XvfbServer> server_;
  static inline std::string problem_;
};

} // namespace tamberlyn::test
