/*
 * Starts a program in a session of its own through posix_spawn, with the signal state, standard
 * streams and open descriptors reset in the child. The result carries either a pid or an error
 * text.
 */
#include "platform/linux/detached_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace tamberlyn {

namespace {

// The entries point into the given strings, which must stay alive and unchanged until the spawn
// returns. The closing null marks the end for exec.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const auto& text : texts)
    result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

} // namespace

DetachedStart startDetached(const std::string& program, const std::vector<std::string>& arguments,
                            const std::optional<std::vector<std::string>>& environment) {
  DetachedStart result;
  // posix_spawn would take a relative path from the working directory, so it is refused here.
  if (program.empty() || program.front() != '/') {
    result.error = std::strerror(ENOENT);
    return result;
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  // Signals the app ignores or blocks (a broken pipe, the main loop's quit signals) must not
  // stay ignored or blocked in a script that outlives it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default signals set above take effect only with their flags.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the app opened without close-on-exec (a listening socket, a lock) stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  auto argv = pointers(arguments);
  std::vector<char*> envp;
  // An environment given but empty yields an empty one; only an absent one passes on the app's
  // own.
  if (environment)
    envp = pointers(*environment);
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int status = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                 environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    result.error = std::strerror(status);
    return result;
  }
  result.pid = pid;
  return result;
}

} // namespace tamberlyn
