#pragma once
// Whether the app was opened at login, and so should stay in the tray without its main window;
// and the close of the main windows, retried while they do not exist yet.
#include "kit/runtime/clock.h"

#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

inline constexpr std::string_view openedAtLoginArgument = "--opened-at-login";
// A start this soon after the login session began counts as part of the login.
inline constexpr Duration loginStartWindow = std::chrono::seconds(90);

struct LaunchFacts {
  // The login entry's own argument.
  bool openedAtLoginArgument = false;
  // When the user's login session began, and when this process began; either may be unknown.
  std::optional<WallTime> sessionStart;
  std::optional<WallTime> processStart;
};

// True for the argument, or for a start less than 90 s after the session's (a negative
// difference included); false when either time is unknown.
bool launchedAtLogin(const LaunchFacts& facts);

// Closes the main windows; when none exists yet, tries again every 0.1 s, `retries` more times.
// `closeAll` closes every main window and says how many it closed. Stops when the returned
// handle goes.
struct MainWindowCloser {
  std::function<int()> closeAll;
  // Runs `task` after `delay` on the main queue.
  std::function<void(Duration delay, std::function<void()> task)> after;
};
inline constexpr int closeMainWindowRetries = 8;
inline constexpr Duration closeMainWindowInterval = std::chrono::milliseconds(100);
std::shared_ptr<void> closeMainWindows(MainWindowCloser closer,
                                       int retries = closeMainWindowRetries);

} // namespace tamberlyn
