#pragma once
// A program a test starts with pipes on its standard input and output, stopped by its process id:
// SIGTERM, then SIGKILL when it has not ended within a deadline. Its standard error is discarded.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlyn::testing {

// Opens the two close-on-exec pipes a child's standard input and output go through; false (with
// nothing left open) when either cannot be made.
bool openPipes(int (&in)[2], int (&out)[2]);

class PipedChild {
public:
  // Starts `argv` (argv[0] found on PATH unless it names a path) with `environment`, or this
  // process's environment when none is given; nothing when it cannot start.
  static std::unique_ptr<PipedChild>
  start(const std::vector<std::string>& argv,
        const std::optional<std::vector<std::string>>& environment = std::nullopt);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes `text` to its standard input; `closeInput` ends that input.
  void write(std::string_view text);
  void closeInput();
  // The next line it prints, without the newline; nothing when `within` passed or the output
  // ended first.
  std::optional<std::string> readLine(std::chrono::milliseconds within);
  // Stops it and waits until it is gone; later calls do nothing.
  void stop();
  pid_t pid() const { return pid_; }

private:
  PipedChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

} // namespace tamberlyn::testing
