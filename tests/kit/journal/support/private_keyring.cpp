/*
 * Starts a message bus and then a keyring daemon on it, both as direct children with an
 * environment built from scratch. The order matters: the bus prints its address, the keyring
 * daemon needs that address, and the test process gets it only once the secrets name has an owner.
 * Both PIDs live in the object, and the destructor stops whatever was started, also after a failed
 * start.
 */
#include "tests/kit/journal/support/private_keyring.h"

#include "tests/support/bus_name.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn::testing {

namespace {

using namespace std::chrono_literals;
// Absolute paths, since execve does not search PATH.
constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* keyringDaemon = "/usr/bin/gnome-keyring-daemon";

// Starts `argv` with `environment`, feeding `input` on its standard input; its standard output
// goes to `outFd` when that is set.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment,
            const std::string& input, int* outFd) {
  // Close-on-exec keeps the pipe ends from leaking into the daemons. dup2 clears that flag on its
  // copies, so the child keeps just descriptors 0 and 1.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    return -1;
  // execve needs null-terminated arrays of mutable pointers. They point into the by-value
  // parameters and are filled before the fork, leaving only system calls for the child.
  std::vector<char*> args, env;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : environment)
    env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Closing the write end afterwards gives the child end of file, also when there is no input.
  if (!input.empty()) {
    [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  // The caller now owns the read end and has to close it.
  if (outFd != nullptr)
    *outFd = out[0];
  else
    ::close(out[0]);
  // A positive PID proves only the fork. If execve fails, the child exits with 127 and a reader of
  // its output sees end of file.
  return pid;
}

// Reads one line without its newline, a byte at a time so nothing after it is consumed. Timeout,
// end of file and read errors all give nullopt.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds within) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Recomputed for each byte, so `within` limits the whole line and not each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1)
      return std::nullopt;
    if (c == '\n')
      return line;
    line.push_back(c);
  }
}

// The guard matters because kill treats 0 and -1 as groups of processes. Resetting the PID to -1
// makes a second call do nothing.
void stopProcess(pid_t& pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // With WNOHANG, 0 means still running; any other result ends the wait.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

} // namespace

bool PrivateKeyring::available() {
  return ::access(dbusDaemon, X_OK) == 0 && ::access(keyringDaemon, X_OK) == 0;
}

std::string PrivateKeyring::start(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto config = folder / "bus.conf";
  // A bus that activates nothing: only the daemon started here can answer.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                           "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (folder / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // This replaces the inherited environment, which keeps the user's own bus, home and keyrings out
  // of reach.
  const std::vector<std::string> environment{
      "PATH=/usr/bin:/bin",
      "HOME=" + folder.string(),
      "XDG_DATA_HOME=" + (folder / "data").string(),
      "XDG_RUNTIME_DIR=" + folder.string(),
      "XDG_CONFIG_HOME=" + (folder / "config").string(),
  };
  int out = -1;
  // The address goes to descriptor 1, the pipe read below. Without forking, the returned PID stays
  // the daemon's own.
  bus_ = spawn({dbusDaemon, "--config-file=" + config.string(), "--print-address=1", "--nofork",
                "--nopidfile"},
               environment, "", &out);
  if (bus_ <= 0)
    return "could not start dbus-daemon";
  const auto address = readLine(out, 5000ms);
  ::close(out);
  if (!address)
    return "the private bus did not start";
  auto keyringEnvironment = environment;
  keyringEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
  // --unlock takes the password from standard input, and --foreground keeps the PID valid for
  // stopping.
  keyring_ = spawn({keyringDaemon, "--unlock", "--components=secrets", "--foreground"},
                   keyringEnvironment, "test-password", nullptr);
  if (keyring_ <= 0)
    return "could not start gnome-keyring-daemon";
  // A running process is not yet a usable service, so wait until it owns its bus name.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!nameHasOwner(*address, "org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > deadline)
      return "the keyring daemon did not reach the bus";
    std::this_thread::sleep_for(20ms);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  return {};
}

// The keyring goes first, while its bus is still there.
PrivateKeyring::~PrivateKeyring() {
  stopProcess(keyring_);
  stopProcess(bus_);
}

} // namespace tamberlyn::testing
