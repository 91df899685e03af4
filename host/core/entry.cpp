/*
 * Settles the process's role by testing for the helper, then the login-window agent, then the
 * bundle's folder, and calls that role's body; separately, it lets termination signals end a main
 * loop.
 */
#include "host/core/entry.h"

#include "kit/runtime/asio_executor.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

namespace tamberlyn {

void Entry::run(HostRole role, const EntryRoles& roles) {
  switch (role) {
  case HostRole::helperDaemon:
    // An empty body is skipped, because calling an empty std::function throws.
    if (roles.runHelperDaemon)
      roles.runHelperDaemon();
    return;
  case HostRole::loginWindowAgent:
    if (roles.agentMain)
      roles.agentMain();
    return;
  case HostRole::hostApp:
    if (roles.runHostApp)
      roles.runHostApp();
    return;
  case HostRole::installer:
    if (roles.runInstallerApp)
      roles.runInstallerApp();
    return;
  }
}

HostRole Entry::currentRole() {
  if (isHelperDaemon())
    return HostRole::helperDaemon;
  if (isLoginWindowAgent())
    return HostRole::loginWindowAgent;
  return isInApplicationsFolder(mainBundlePath()) ? HostRole::hostApp : HostRole::installer;
}

void Entry::main(const EntryRoles& roles) {
  run(currentRole(), roles);
}

void runUntilTerminated(MainLoop& loop) {
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  // Cancelling the wait also completes this handler, but with an error, so only a delivered signal
  // quits the loop.
  signals.async_wait([&loop](const std::error_code& error, int) {
    if (!error)
      loop.quit();
  });
  loop.run();
  signals.cancel();
}

} // namespace tamberlyn
