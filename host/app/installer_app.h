#pragma once
// The installer role: a copy started outside an Applications folder shows "Install Tamberlyn
// Host" and nothing of the host. Without a display it prints the same instructions and any
// installed copy instead.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace tamberlyn {

// Runs until the user quits or the installed copy took over; the process's exit status.
int runInstallerRole();

// The terminal's version of the window.
void printInstallerInstructions(std::ostream& out, const std::filesystem::path& running,
                                const std::vector<std::filesystem::path>& folders);

// The app started from `bundle` that answers on this user's single-instance socket, asked to show
// itself; false when none answers or the one that does runs from elsewhere.
bool raiseRunningCopy(const std::filesystem::path& bundle);

// Whether the process `pid` runs the executable of `bundle` (links resolved on both sides).
bool processRunsFrom(pid_t pid, const std::filesystem::path& bundle);

} // namespace tamberlyn
