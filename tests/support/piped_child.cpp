/*
 * Starts a program with posix_spawnp and talks to it through two pipes. start() keeps the writing
 * end of the child's input and the reading end of its output; readLine() collects output in
 * buffer_ and hands it out line by line. stop() closes both ends before it signals and reaps the
 * child, and the destructor calls it.
 */
#include "tests/support/piped_child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tamberlyn::testing {

namespace {

// The pointers lead into `texts`, which must outlive them unchanged. The closing null is the end
// mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

bool openPipes(int (&in)[2], int (&out)[2]) {
  if (::pipe2(in, O_CLOEXEC) != 0)
    return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  return true;
}

std::unique_ptr<PipedChild>
PipedChild::start(const std::vector<std::string>& argv,
                  const std::optional<std::vector<std::string>>& environment) {
  if (argv.empty())
    return nullptr;
  int in[2];
  int out[2];
  if (!openPipes(in, out))
    return nullptr;
  // A child that ends before reading all its input must not end the test with it.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made as 0 and 1 do not inherit close-on-exec, so they survive into the program
  // while the pipes' original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto arguments = argv;
  auto argumentPointers = pointers(arguments);
  auto variables = environment.value_or(std::vector<std::string>{});
  auto variablePointers = pointers(variables);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, arguments[0].c_str(), &actions, nullptr, argumentPointers.data(),
                   environment ? variablePointers.data() : environ);
  // The parent must also drop its copies of the child's ends: while it held the output's writing
  // end, reading would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<PipedChild>(new PipedChild(pid, in[1], out[0]));
}

PipedChild::~PipedChild() {
  stop();
}

// A pipe may take only part of the text, so the loop goes on with the rest. An error drops what is
// left without telling the caller, as does a closed input.
void PipedChild::write(std::string_view text) {
  while (in_ >= 0 && !text.empty()) {
    const auto wrote = ::write(in_, text.data(), text.size());
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void PipedChild::closeInput() {
  if (in_ >= 0)
    ::close(std::exchange(in_, -1));
}

std::optional<std::string> PipedChild::readLine(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Looked for before the deadline is checked, so a line already buffered is returned even with
    // no time left. One read may bring several lines: "a\nb\n" gives "a" now and keeps "b\n" for
    // the next call.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Worked out anew each round, so output arriving in small pieces cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd descriptor{out_, POLLIN, 0};
    if (out_ < 0 || left.count() <= 0 ||
        ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char chunk[512];
    const auto got = ::read(out_, chunk, sizeof chunk);
    // Text without a closing newline stays in buffer_ and is not returned.
    if (got <= 0)
      return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void PipedChild::stop() {
  closeInput();
  if (out_ >= 0)
    ::close(std::exchange(out_, -1));
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // 0 means it is still running; any other result ends the wait.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    // Polling for the exit, bounded by the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keeps a later call from signalling a process that has since been given the same id.
  pid_ = -1;
}

} // namespace tamberlyn::testing
