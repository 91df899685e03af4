/*
 * Runs a shell script as root and turns its outcome into a plain return or an
 * `AdministratorScriptFailed`. The script goes through one pipe to the shell's standard input, its
 * error output comes back through another, and its standard output is discarded. A single poll
 * loop serves both pipes until the error output closes; then the child is reaped and its exit
 * status judged. The call blocks all that time without a time limit, the authentication dialog
 * included.
 */
#include "platform/linux/pkexec_administrator_runner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tamberlyn {
namespace {

// The root shell sees nothing of the caller's environment but a path; pkexec clears the
// environment itself.
constexpr const char* rootShellEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
// Error output past this is dropped; only its last line matters.
constexpr std::size_t keptErrorBytes = 64 * 1024;

// Owns one descriptor, with -1 for none. Moving empties the source, so a descriptor is closed
// once, and a throw from `runAsAdministrator` closes whatever pipe ends are still open.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // May be called repeatedly. Closing a pipe end early is how the other side gets to see the end
  // of its input.
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

bool PkexecAdministratorRunner::defaultRunningAsRoot() {
  return ::geteuid() == 0;
}

PkexecAdministratorRunner::PkexecAdministratorRunner(Options options)
    : options_(std::move(options)) {}

// Trims blank space from the end, then takes what follows the last line break, without its
// indentation: "one\n  two \n\n" gives "two".
std::string PkexecAdministratorRunner::lastErrorLine(std::string_view errorOutput) {
  std::string_view rest = errorOutput;
  while (!rest.empty()) {
    const auto end = rest.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos)
      return {};
    rest = rest.substr(0, end + 1);
    const auto start = rest.find_last_of('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    if (!isBlank(line)) {
      line.remove_prefix(line.find_first_not_of(" \t\r"));
      return std::string(line);
    }
    rest = start == std::string_view::npos ? std::string_view{} : rest.substr(0, start);
  }
  return {};
}

void PkexecAdministratorRunner::runAsAdministrator(std::string_view script) {
  // Without elevation the runner has nothing to start the script with.
  if (!options_.runningAsRoot && ::access(options_.pkexec.c_str(), X_OK) != 0)
    throw AdministratorScriptFailed(std::string(installerPrepareFailedMessage));

  // A shell that stops reading its script must not end this process.
  struct sigaction ignore {};
  // With the signal ignored, writing to a shell that has gone fails with EPIPE, which the loop
  // below handles by closing the pipe. The setting covers the whole process and stays after the
  // call.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // Close-on-exec drops these descriptors in the child, while the copies made on 0 and 2 survive.
  // A child holding the write end of its own input would never see that input end.
  int inPipe[2];
  int errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0)
    throw AdministratorScriptFailed(std::string(installerPrepareFailedMessage));
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    throw AdministratorScriptFailed(std::string(installerPrepareFailedMessage));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  // The script itself never appears among the arguments.
  std::vector<std::string> arguments;
  std::string program;
  // `-s` makes the shell read commands from standard input. Without its internal agent, pkexec
  // does not fall back to asking for a password on the terminal.
  if (options_.runningAsRoot) {
    program = options_.shell.string();
    arguments = {program, "-s"};
  } else {
    program = options_.pkexec.string();
    arguments = {program, "--disable-internal-agent", options_.shell.string(), "-s"};
  }
  // The pointers refer to the strings in `arguments`, which must not change until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  char** environment = options_.runningAsRoot ? const_cast<char**>(rootShellEnvironment) : environ;
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends have to go: with `errWrite` still open here, `errRead`
  // would never report its end and the loop would not finish.
  inRead.reset();
  errWrite.reset();
  if (spawned != 0)
    throw AdministratorScriptFailed(std::string(installerPrepareFailedMessage));

  // Feed the script while collecting error output, so neither side waits on a full pipe.
  ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  // With nothing to write, closing the pipe at once gives the shell an empty input.
  if (script.empty())
    inWrite.reset();
  std::string errors;
  char buffer[8192];
  // Runs until the error output ends, not until the script is written, so a background process
  // that keeps the error output open also keeps this waiting.
  while (errRead) {
    // poll skips a negative descriptor and reports no events for it, which retires the script's
    // slot once everything is written.
    pollfd fds[2] = {{errRead.get(), POLLIN, 0}, {inWrite ? inWrite.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (inWrite && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe may take a part only: if it accepts 65536 bytes of a 100000-byte script, the next
      // round offers the remaining 34464.
      const auto count = ::write(inWrite.get(), script.data() + written, script.size() - written);
      if (count > 0)
        written += static_cast<std::size_t>(count);
      if (written == script.size() || (count < 0 && errno != EAGAIN && errno != EINTR))
        inWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto count = ::read(errRead.get(), buffer, sizeof buffer);
      if (count < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      // A read of 0 bytes means that the last holder of the write end has closed it.
      if (count <= 0) {
        errRead.reset();
        break;
      }
      // With 65000 bytes kept, 8192 more make 73192; the first 7656 are then removed, which leaves
      // 65536.
      errors.append(buffer, static_cast<std::size_t>(count));
      // Keep the tail: the last line is what gets reported.
      if (errors.size() > keptErrorBytes)
        errors.erase(0, errors.size() - keptErrorBytes);
    }
  }
  // After a failed poll the pipe may still be open. It has to be closed before the wait, or the
  // shell could wait for input while this process waits for the shell.
  inWrite.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return;
  // The two reserved statuses carry pkexec's meaning only when pkexec was started; for a process
  // already root they are the script's own and lead to its last error line.
  if (!options_.runningAsRoot && WIFEXITED(status) && WEXITSTATUS(status) == dismissedStatus)
    throw AdministratorScriptFailed(std::string(installerCancelledMessage));
  if (!options_.runningAsRoot && WIFEXITED(status) && WEXITSTATUS(status) == notAuthorizedStatus)
    throw AdministratorScriptFailed(std::string(installerNotAuthorizedMessage));
  std::string line = lastErrorLine(errors);
  throw AdministratorScriptFailed(line.empty() ? std::string(installerCancelledMessage) : line);
}

} // namespace tamberlyn
