#pragma once
// A private X server for integration tests: Xvfb on a display number it picks itself, stopped by
// its process id. Under CI=true a missing Xvfb is a failure, elsewhere the test is skipped.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamberlyn::test {

class XvfbServer {
public:
  // Starts the server and sets DISPLAY; nothing (with `problem` set) when it cannot.
  static std::optional<XvfbServer> start(std::string& problem);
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
bool runningInCI();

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

// Polls `condition` until it holds or `timeout` passes; answers the last result.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    struct timespec pause {
      0, 5'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

} // namespace tamberlyn::test
