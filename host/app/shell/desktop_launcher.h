#pragma once
// Starts a program of the desktop for the windows (a settings page, the browser) detached: it
// outlives the app and the window never waits on it. One launcher per process; tests put a
// stand-in in its place that records each command.
#include <functional>
#include <string>
#include <vector>

namespace tamberlyn {

using DesktopLauncher = std::function<void(const std::vector<std::string>& command)>;

// `command` is the program's absolute path, then its arguments.
void launchOnDesktop(const std::vector<std::string>& command);

// Puts `launcher` in place of the current one and answers the one it replaced.
DesktopLauncher replaceDesktopLauncher(DesktopLauncher launcher);

} // namespace tamberlyn
