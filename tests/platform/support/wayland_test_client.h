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
#include <utility>
#include <vector>

extern char** environ;

namespace tamberlyn::test {

class WaylandTestClient {
public:
  using Line = std::function<bool(const std::string&)>;

  // Started and shown fullscreen, filled with `rgb` (0xRRGGBB), or scrolling a detailed picture
  // each frame with `animate`; on the monitor whose top-left corner is at `monitorAt` where one is
  // given, else where the compositor puts it; nothing, with `problem` set, when it did not show
  // within the deadline.
  static std::unique_ptr<WaylandTestClient>
  start(const MutterCompositor& compositor, std::uint32_t rgb, std::string& problem,
        bool animate = false, std::optional<std::pair<int, int>> monitorAt = std::nullopt) {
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
    if (monitorAt) {
      arguments.emplace_back("--output-at");
      arguments.push_back(std::to_string(monitorAt->first) + "," +
                          std::to_string(monitorAt->second));
    }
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

  // Moves the pointer by `moveTo` (global coordinates) until the client hears it at (x, y) in its
  // window, where the window's top-left corner is (left, top): while the compositor's opening
  // animation of a new window runs, a point reaches the client scaled about the screen's centre.
  // False when it never did within the deadline, which a wrong offset never does either.
  bool pointerSettlesAt(int x, int y, const std::function<void(int, int)>& moveTo, int left = 0,
                        int top = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string wanted = "pointer " + std::to_string(x) + " " + std::to_string(y);
    while (std::chrono::steady_clock::now() < until) {
      // A step aside first, so that each round is a motion even where the pointer already is.
      moveTo(left + x + 1, top + y);
      moveTo(left + x, top + y);
      if (waitForLine(wanted, std::chrono::milliseconds(500)))
        return true;
    }
    return false;
  }

  // Fills the window with `rgb` (0xRRGGBB) at once; the scroll of `animate` stops. The client
  // answers "painted RRGGBB" once the picture is committed.
  void paint(std::uint32_t rgb) {
    char line[16];
    std::snprintf(line, sizeof line, "colour %06X\n", rgb & 0xFFFFFF);
    child_->write(line);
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
