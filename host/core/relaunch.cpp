/*
 * Builds a small shell script and starts it detached, so that the wait and the restart can outlive
 * the process that asked for them.
 */
#include "host/core/relaunch.h"

#include "host/core/roles.h"
#include "kit/runtime/log.h"
#include "platform/linux/detached_process.h"

#include <algorithm>
#include <cmath>

namespace tamberlyn {

namespace {

const Log& relaunchLog() {
  static const Log log("relaunch");
  return log;
}

constexpr std::string_view shellPath = "/bin/sh";
constexpr std::string_view hostExecutableName = "tamberlyn-host";
// The probe of the old process runs this often.
constexpr std::int64_t probesPerSecond = 5;

} // namespace

std::string relaunchScript(std::int64_t seconds) {
  const auto probes = relaunchOldProcessWaitSeconds * probesPerSecond;
  // `kill -0` sends no signal and only tests whether the process can be signalled. 30 seconds at 5
  // probes each gives 150 rounds of 0.2 s; after that the program starts even if the old process
  // remains.
  return "/bin/sleep " + std::to_string(std::max<std::int64_t>(1, seconds)) +
         "; i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt " + std::to_string(probes) +
         " ]; do /bin/sleep 0.2; i=$((i+1)); done; exec \"$0\"";
}

bool startRelaunch(double seconds, const std::filesystem::path& executable, pid_t oldPid) {
  // Clamping comes before the cast because converting an out-of-range double is undefined. 2.9
  // becomes 2, and 0.4 becomes 0, which the script raises to 1; NaN and infinity give 1.
  const auto whole =
      std::isfinite(seconds) ? static_cast<std::int64_t>(std::clamp(seconds, 0.0, 86400.0)) : 1;
  const auto started = startDetached(std::string(shellPath),
                                     {std::string(shellPath), "-c", relaunchScript(whole),
                                      executable.string(), std::to_string(oldPid)},
                                     std::nullopt);
  if (!started.pid) {
    relaunchLog().error("could not start the reopening: {}", logPublic(started.error));
    return false;
  }
  return true;
}

std::filesystem::path mainExecutablePath() {
  return mainBundlePath() / std::string(hostExecutableName);
}

} // namespace tamberlyn
