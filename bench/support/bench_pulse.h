#pragma once
// A private PulseAudio server for the benchmarks that play or record sound (header-only): its own
// configuration, HOME and XDG_RUNTIME_DIR in a temporary folder, an anonymous native socket there
// and a null sink "speakers" as the default output; stopped by its process id.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamberlyn::bench {

class BenchPulse {
public:
  BenchPulse() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tamberlyn-bench-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return;
    folder_ = pattern;
    const auto socket = (folder_ / "native").string();
    const auto config = folder_ / "private.pa";
    {
      std::ofstream out(config);
      out << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
          << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
          << "set-default-sink speakers\n";
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_RUNTIME_DIR=") &&
          !text.starts_with("PULSE_") && !text.starts_with("XDG_CONFIG_HOME="))
        environment.emplace_back(text);
    }
    environment.push_back("HOME=" + folder_.string());
    environment.push_back("XDG_RUNTIME_DIR=" + folder_.string());
    environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
    std::vector<std::string> argv = {"/usr/bin/pulseaudio",
                                     "-n",
                                     "-F",
                                     config.string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--enable-memfd=no"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> out;
      for (auto& text : strings)
        out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto arguments = pointers(argv);
    auto variables = pointers(environment);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, arguments.data(),
                    variables.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Until the socket takes connections, at most 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (accepts(socket)) {
        address_ = "unix:" + socket;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~BenchPulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty())
      std::filesystem::remove_all(folder_, ignored);
  }
  BenchPulse(const BenchPulse&) = delete;
  BenchPulse& operator=(const BenchPulse&) = delete;

  bool running() const { return !address_.empty(); }
  // "unix:<folder>/native".
  const std::string& address() const { return address_; }

private:
  static bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  std::filesystem::path folder_;
  std::string address_;
};

} // namespace tamberlyn::bench
