#pragma once
// The running applications of the current user from /proc: a process is known by the desktop
// file it was launched from (GIO_LAUNCHED_DESKTOP_FILE, without folder and ".desktop"), else by
// its executable's file name, else by its command name; only processes whose name is in the
// given list are reported. A program of several processes is reported once, by its first process
// that was not started by another one of the same name. Other users' processes are ignored, and
// every file is read with a bound.
#include "platform/running_apps.h"

#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace tamberlyn {

class ProcRunningApps final : public RunningApps {
public:
  // `names` in lower case, as the meeting configuration holds them.
  explicit ProcRunningApps(std::set<std::string> names, std::filesystem::path procRoot = "/proc",
                           uid_t user = ::getuid());

  std::vector<RunningApp> runningApps() override;

private:
  std::set<std::string> names_;
  std::filesystem::path root_;
  uid_t user_;
};

} // namespace tamberlyn
