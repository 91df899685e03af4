#pragma once
// The Wayland test client (tests/platform/programs/wayland_test_client.cpp) on the private GNOME
// compositor, header-only: started with the compositor's runtime folder and display name, stopped
// by its process id; the lines it prints are read with deadlines and kept.
#include "tests/platform/support/mutter_compositor.h"
#include "tests/support/piped_child.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamberlyn::test {

class WaylandTestClient {
public:
  using Line = std::function<bool(const std::string&)>;

  // Started and shown fullscreen, filled with `rgb` (0xRRGGBB), or scrolling a detailed picture
  // each frame with `animate`; nothing, with `problem` set, when it did not show within the
  // deadline.
  static std::unique_ptr<WaylandTestClient> start(const MutterCompositor& compositor,
                                                  std::uint32_t rgb, std::string& problem,
                                                  bool animate = false) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      if (!variable.starts_with("WAYLAND_DISPLAY=") && !variable.starts_with("XDG_RUNTIME_DIR=") &&
          !variable.starts_with("DISPLAY="))
        environment.push_back(variable);
    }
    environment.push_back(std::string("WAYLAND_DISPLAY=") + MutterCompositor::waylandName);
    environment.push_back("XDG_RUNTIME_DIR=" + compositor.runtimeFolder());
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06X", rgb & 0xFFFFFF);
    std::unique_ptr<WaylandTestClient> client(new WaylandTestClient());
    std::vector<std::string> arguments{TAMBERLYN_WAYLAND_TEST_CLIENT, "--colour", colour};
    if (animate)
      arguments.emplace_back("--animate");
    client->child_ = testing::PipedChild::start(arguments, environment);
    if (!client->child_) {
      problem = "the Wayland test client did not start";
      return nullptr;
    }
    if (!client->waitFor([](const std::string& line) { return line.starts_with("shown "); },
                         std::chrono::seconds(20))) {
      problem = "the Wayland test client was never shown; it said: " + client->said();
      return nullptr;
    }
    return client;
  }

  ~WaylandTestClient() {
    if (child_)
      child_->stop();
  }

  // The first line from now on (or kept from before and not yet matched) that `wanted` accepts;
  // nothing when none came within `within`.
  std::optional<std::string> waitFor(const Line& wanted, std::chrono::milliseconds within) {
    for (; unmatched_ < lines_.size(); ++unmatched_)
      if (wanted(lines_[unmatched_]))
        return lines_[unmatched_++];
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      auto line = child_->readLine(left);
      if (!line)
        return std::nullopt;
      lines_.push_back(*line);
      unmatched_ = lines_.size();
      if (wanted(*line))
        return line;
    }
  }
  std::optional<std::string> waitForLine(const std::string& exact,
                                         std::chrono::milliseconds within) {
    return waitFor([&](const std::string& line) { return line == exact; }, within);
  }

  // Whether a line read so far was exactly `line`.
  bool saw(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Every line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines read so far on one line, for failure messages.
  std::string said() const {
    std::string all;
    for (const auto& line : lines_)
      all += (all.empty() ? "" : " | ") + line;
    return all;
  }

private:
  WaylandTestClient() = default;

  std::unique_ptr<testing::PipedChild> child_;
  std::vector<std::string> lines_;
  // Lines before this index were matched already or passed over by a wait.
  std::size_t unmatched_ = 0;
};

} // namespace tamberlyn::test
