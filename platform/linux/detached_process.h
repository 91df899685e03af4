#pragma once
// Programs the app starts to outlive it (its own reopening, the update's replacement script): a
// session of their own, so the app's exit, its terminal's hang-up or the end of its process group
// cannot take them down, standard input and output on /dev/null, and no signal mask, ignored
// signal or open descriptor of the app.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamberlyn {

struct DetachedStart {
  // The started process, when it started.
  std::optional<pid_t> pid;
  // The system's reason when it did not.
  std::string error;
};

// Starts `program` (an absolute path, never searched for) with `arguments` (argv[0] first). With
// `environment` the process gets exactly those "NAME=value" entries, else the app's own.
[[nodiscard]] DetachedStart startDetached(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          const std::optional<std::vector<std::string>>& environment);

} // namespace tamberlyn
