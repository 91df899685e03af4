#pragma once
// The built host and device programs, started as a user starts them (header-only). The host runs
// as `make run` starts it: installed into the Applications folder of a home of its own, with that
// home's folders, no buses and a port the system picks, so that nothing reaches the real desktop's
// services or the network beyond its listener, and no test running beside it can take the port
// first.
#include "host/core/host_listener.h"
#include "tests/e2e/support/background_program.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace tamberlyn::test {

// Where the host program runs besides its home.
struct HostProgramPlace {
  // A runtime folder of its own (sockets such as the camera service's); none: the caller's.
  std::optional<std::filesystem::path> runtime;
  // Whether it sees the caller's X display; without one it runs without a desktop.
  bool display = true;
  // Arguments after the program's path.
  std::vector<std::string> arguments = {};
};

// Installs the built host program as `home`/Applications/Tamberlyn Host/tamberlyn-host; the
// path, or nothing (with `error` set) when it could not be placed there.
inline std::optional<std::filesystem::path> installHostProgram(const std::filesystem::path& home,
                                                               std::error_code& error) {
  const auto bundle = home / "Applications" / "Tamberlyn Host";
  std::filesystem::create_directories(bundle, error);
  if (error)
    return std::nullopt;
  const auto program = bundle / "tamberlyn-host";
  // A link saves copying a large sanitized binary; another file system needs the copy.
  std::filesystem::create_hard_link(TAMBERLYN_HOST_PROGRAM, program, error);
  if (error)
    std::filesystem::copy_file(TAMBERLYN_HOST_PROGRAM, program, error);
  if (error)
    return std::nullopt;
  return program;
}

// The caller's environment with the home's folders in place of its own, no system bus (so no
// DNS-SD daemon), no session bus (no screen-saver or power calls reach the real desktop) and
// TAMBERLYN_PORT=0; then `extra`, whose names replace any of these.
inline std::vector<std::string> hostProgramEnvironment(const std::filesystem::path& home,
                                                       const HostProgramPlace& place = {},
                                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> replaced = {
      "HOME",           "XDG_CONFIG_HOME",         "XDG_DATA_HOME",           "XDG_DOWNLOAD_DIR",
      "TAMBERLYN_PORT", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"};
  if (place.runtime)
    replaced.emplace_back("XDG_RUNTIME_DIR");
  if (!place.display)
    replaced.emplace_back("DISPLAY");
  // What `extra` sets replaces the value inherited or set here (the first entry of a name wins).
  const auto setByExtra = [&extra](std::string_view name) {
    return std::any_of(extra.begin(), extra.end(), [name](const std::string& entry) {
      return std::string_view(entry).substr(0, entry.find('=')) == name;
    });
  };
  for (const auto& entry : extra)
    replaced.emplace_back(entry.substr(0, entry.find('=')));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end())
      environment.emplace_back(text);
  }
  if (!setByExtra("DBUS_SYSTEM_BUS_ADDRESS"))
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  if (!setByExtra("DBUS_SESSION_BUS_ADDRESS"))
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  environment.push_back("XDG_DOWNLOAD_DIR=" + (home / "Downloads").string());
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  if (place.runtime)
    environment.push_back("XDG_RUNTIME_DIR=" + place.runtime->string());
  environment.push_back("TAMBERLYN_PORT=0");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The host program, printing its output and its log to a pipe that a thread of ours reads;
// stopped by its process id.
class HostProgram {
public:
  // Installs the program into `home` and starts it there; check `started()`.
  explicit HostProgram(const std::filesystem::path& home,
                       std::vector<std::string> extraEnvironment = {},
                       const HostProgramPlace& place = {}) {
    const auto program = installHostProgram(home, installError_);
    if (!program)
      return;
    std::vector<std::string> argv{program->string()};
    argv.insert(argv.end(), place.arguments.begin(), place.arguments.end());
    program_ = std::make_unique<BackgroundProgram>(
        argv, hostProgramEnvironment(home, place, extraEnvironment));
  }

  bool started() const { return program_ && program_->started(); }
  // SIGTERM, as a user quits it; the exit status, or -1 when it had to be killed.
  int stop() { return program_ ? program_->stop() : -1; }
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    return program_ ? program_->waitForExit(limit) : std::optional<int>(-1);
  }
  std::string output() const {
    if (!program_)
      return "the host program could not be installed: " + installError_.message();
    return program_->output();
  }
  std::optional<std::string> wordAfter(std::string_view prefix) const {
    return program_ ? program_->wordAfter(prefix) : std::nullopt;
  }

  // The port the listener got, once it logged it.
  std::optional<std::string> port() const { return wordAfter("listening on port "); }

private:
  std::error_code installError_;
  std::unique_ptr<BackgroundProgram> program_;
};

// The built device program with a pairing file of its own under `home`, as a user runs it
// against one host program.
class DeviceProgram {
public:
  DeviceProgram(const std::filesystem::path& home, std::string name, std::string timeout,
                std::chrono::seconds limit)
      : state_((home / "device" / "pairing.json").string()), name_(std::move(name)),
        timeout_(std::move(timeout)), limit_(limit) {}

  // Runs one command against the host it paired with.
  ProcessResult run(std::vector<std::string> arguments) const {
    return runProcess(withCommonArguments(std::move(arguments)), "", true, limit_);
  }

  // Starts one command in the background, to stay until the test has seen what it waits for:
  // its `stop()` (SIGTERM) makes the device leave and print its summary, and answers its status.
  // With no `environment`, the caller's.
  std::unique_ptr<BackgroundProgram>
  start(std::vector<std::string> arguments,
        std::optional<std::vector<std::string>> environment = std::nullopt) const {
    if (!environment) {
      environment.emplace();
      for (char** variable = environ; *variable; ++variable)
        environment->emplace_back(*variable);
    }
    auto program = std::make_unique<BackgroundProgram>(withCommonArguments(std::move(arguments)),
                                                       *environment);
    return program->started() ? std::move(program) : nullptr;
  }

  // Nothing is paired, so the host opens pairing by itself and prints how to pair; the code
  // works once the listener says it is ready. Pairs with that code on the port the host got.
  // Check the test's `HasFatalFailure()` after it.
  void pairWith(const HostProgram& host) {
    using namespace std::chrono_literals;
    std::optional<std::string> code;
    ASSERT_TRUE(eventually(
        [&] {
          code = host.wordAfter("tamberlyn-device pair --code ");
          return code && host.output().find(HostListener::readyText) != std::string::npos;
        },
        60s)) // a generous deadline: the sanitized host starts slowly on a loaded machine
        << host.output();
    ASSERT_TRUE(host.port()) << host.output();
    port_ = *host.port();
    const auto paired = run({"pair", "--code", *code});
    ASSERT_EQ(paired.status, 0) << paired.output << host.output();
  }

private:
  std::vector<std::string> withCommonArguments(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), TAMBERLYN_DEVICE_TOOL);
    for (const auto& common : {"--port", port_.c_str(), "--state", state_.c_str(), "--timeout",
                               timeout_.c_str(), "--name", name_.c_str()})
      arguments.emplace_back(common);
    return arguments;
  }

  const std::string state_;
  const std::string name_;
  const std::string timeout_;
  const std::chrono::seconds limit_;
  // The host program's port, once it listens.
  std::string port_;
};

} // namespace tamberlyn::test
