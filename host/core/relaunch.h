#pragma once
// Reopening the app: a shell in a session of its own waits, then starts the installed program
// again, while the app quits the normal way. The new process waits for the old one to be gone
// (at most `relaunchOldProcessWait`), so it finds the port and the single-instance socket free;
// an old process that lingers longer only meets a new one that hands over to it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace tamberlyn {

// How long the reopening waits for the old process after its first sleep.
inline constexpr std::int64_t relaunchOldProcessWaitSeconds = 30;

// The script: $0 is the program to start, $1 the old process's id. Paths never enter the text.
std::string relaunchScript(std::int64_t seconds);

// Starts "/bin/sh -c" with the script, `executable` as $0 and `oldPid` as $1, in its own session
// with the app's environment; sleeps max(1, `seconds`) whole seconds first. False when the shell
// could not start (the caller quits all the same, as the app does).
bool startRelaunch(double seconds, const std::filesystem::path& executable, pid_t oldPid);

// The installed program of the running bundle.
std::filesystem::path mainExecutablePath();

} // namespace tamberlyn
