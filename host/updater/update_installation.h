#pragma once
// Replacing the running app with a verified, staged copy. A bundle cannot replace itself while it
// runs, so a small shell script does it after the app has quit: it waits for the old process,
// moves the old bundle aside, copies the staged one into its place, puts the old one back when the
// copy fails, and starts the app at its usual path again. The script runs in a session of its own,
// so the app's exit cannot end it, with tools by absolute path and no search path.
#include "platform/linux/detached_process.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlyn {

// The script, passed whole after "-c"; it reads only OLD_PID, TARGET and STAGED.
extern const std::string_view replacementScript;

// The variables a reopened desktop app needs besides the script's three, taken from the app's
// environment when set. Nothing else passes: no search path, no library preloading.
extern const std::vector<std::string_view> replacementDesktopVariables;

// The script's environment: OLD_PID, TARGET and STAGED, then the desktop variables `lookup`
// answers for.
std::vector<std::string>
replacementEnvironment(pid_t oldPid, const std::filesystem::path& target,
                       const std::filesystem::path& staged,
                       const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Starts "/bin/sh -c" with the script in its own session and exactly `environment`.
[[nodiscard]] DetachedStart startReplacement(const std::vector<std::string>& environment);

} // namespace tamberlyn
