/*
 * Starts one program with posix_spawn, its three standard streams on /dev/null, and blocks until
 * it ends.
 */
#include "host/components/quiet_command.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamberlyn {

int runQuietly(std::vector<std::string> words) {
  if (words.empty())
    return -1;
  std::vector<char*> argv;
  // The pointers lead into this function's own copy of the words, which must stay unchanged until
  // the spawn.
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Without the p variant there is no PATH search. Errors come back as the return value, not in
  // errno.
  const int spawned =
      ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then resumed.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tamberlyn
