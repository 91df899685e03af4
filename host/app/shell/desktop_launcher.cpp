/*
 * Runs commands through one process-wide launcher, a function-local static guarded by a mutex,
 * which until replaced starts the program detached and logs a failed start instead of reporting it
 * to the caller.
 */
#include "host/app/shell/desktop_launcher.h"

#include "kit/runtime/log.h"
#include "platform/linux/detached_process.h"

#include <mutex>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("desktop");
  return instance;
}

void startDetachedCommand(const std::vector<std::string>& command) {
  if (command.empty())
    return;
  const auto started = startDetached(command.front(), command, std::nullopt);
  if (!started.pid)
    log().error("{} did not start: {}", logPublic(command.front()), logPublic(started.error));
}

std::mutex& lock() {
  static std::mutex instance;
  return instance;
}

DesktopLauncher& current() {
  static DesktopLauncher launcher = startDetachedCommand;
  return launcher;
}

} // namespace

void launchOnDesktop(const std::vector<std::string>& command) {
  // The copy is made under the lock and called after its release, so a launcher may itself call
  // replaceDesktopLauncher without deadlock.
  DesktopLauncher launcher;
  {
    std::lock_guard guard(lock());
    launcher = current();
  }
  if (launcher)
    launcher(command);
}

DesktopLauncher replaceDesktopLauncher(DesktopLauncher launcher) {
  std::lock_guard guard(lock());
  std::swap(current(), launcher);
  return launcher;
}

} // namespace tamberlyn
