/*
 * The constructor writes a server script, starts the daemon with a filtered environment and tries
 * to connect until the daemon answers. Only then does it point this process at the new server. A
 * setup step that fails ends the constructor early without throwing, so callers must check
 * `running()` before they use `options()`. The destructor stops the daemon before it deletes the
 * folder the daemon works in.
 */
#pragma once
// A private PulseAudio server for the benchmarks that need a sound server (header-only): its own
// configuration, HOME and runtime folder in a temporary folder, an anonymous socket there, a null
// sink "speakers" as the default output and a null source "builtin-mic" as the default input.
// PULSE_SERVER points at it; it is stopped by its process id.
#include "platform/linux/pulse_audio_client.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamberlyn::bench {

class BenchPulse {
public:
  static constexpr const char* sinkName = "speakers";
  static constexpr const char* sourceName = "builtin-mic";

  BenchPulse() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tamberlyn-bench-pulse-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer, and `pattern` then holds
    // the real path.
    if (!::mkdtemp(pattern.data()))
      return;
    folder_ = pattern;
    const auto socket = (folder_ / "native").string();
    const auto config = (folder_ / "bench.pa").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // daemon is started and reads the script.
    std::ofstream(config) << "load-module module-native-protocol-unix socket=" << socket
                          << " auth-anonymous=1\n"
                          << "load-module module-null-sink sink_name=" << sinkName
                          << " rate=48000 channels=2\n"
                          << "load-module module-null-source source_name=" << sourceName
                          << " rate=48000 channels=1\n"
                          << "set-default-sink " << sinkName << "\n"
                          << "set-default-source " << sourceName << "\n";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text(*entry);
      // Settings that would lead the daemon to the user's own configuration or server are left
      // out. The equals sign keeps the match exact: "HOME=/root" is dropped, while "HOMEPAGE=x"
      // stays.
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_RUNTIME_DIR=") &&
          !text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("PULSE_"))
        environment.push_back(text);
    }
    for (const char* name : {"HOME=", "XDG_RUNTIME_DIR="})
      environment.push_back(name + folder_.string());
    environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
    // With `-n` the default script is not loaded, only the one given by `-F`. Without daemonizing,
    // the spawned process is itself the server, so `pid_` is the right one to signal later. The
    // idle and exit options keep it up between clients.
    std::vector<std::string> argv = {"/usr/bin/pulseaudio",
                                     "-n",
                                     "-F",
                                     config,
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--enable-memfd=no"};
    // The pointers borrow the strings' buffers, so the vectors passed in must stay alive and
    // unchanged until the spawn returns. The closing null marks the end of the array, as
    // `posix_spawn` requires.
    auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> result;
      for (auto& text : strings)
        result.push_back(text.data());
      result.push_back(nullptr);
      return result;
    };
    auto arguments = pointers(argv);
    auto variables = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn may leave `pid_` unspecified, so it is put back to -1, the value the
    // destructor takes as "no child".
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, arguments.data(),
                    variables.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0)
      return;
    options_.server = "unix:" + socket;
    // Up to 20 s for the daemon to take connections.
    for (int attempt = 0; attempt < 400 && !running_; ++attempt) {
      try {
        // Only a probe: the connection is not kept, and returning without an exception is the
        // proof that the server answers.
        PulseAudioClient::connect(options_);
        running_ = true;
      } catch (const PulseAudioError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (running_)
      ::setenv("PULSE_SERVER", options_.server->c_str(), 1);
  }
  ~BenchPulse() {
    // The guard matters because `kill` with -1 would signal every process this user may signal.
    // Waiting reaps the child and makes sure it has ended before its folder is removed.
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

  bool running() const { return running_; }
  // Client options that reach this server.
  const PulseAudioClient::Options& options() const { return options_; }

private:
  pid_t pid_ = -1;
  std::filesystem::path folder_;
  PulseAudioClient::Options options_;
  bool running_ = false;
};

} // namespace tamberlyn::bench
