// Entry point of the host executable: one program serving four roles, chosen from the command
// line and from where the bundle lies. The app role runs the host controller headless until its
// windows exist; the helper and the login-window agent are stand-ins that log what they are and
// run the main loop.
#include "host/core/entry.h"
#include "host/core/headless_host.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"

#include <cstdlib>
#include <string_view>

namespace {

using namespace tamberlyn;

constexpr std::string_view helperRunningMessage = "helper running";
constexpr std::string_view agentRunningMessage = "login-window agent running";

const Log& loginAccessLog() {
  static const Log log("login-access");
  return log;
}

const Log& entryLog() {
  static const Log log("entry");
  return log;
}

void runHelperDaemon() {
  MainLoop loop;
  loginAccessLog().notice(helperRunningMessage);
  runUntilTerminated(loop);
  std::exit(0);
}

void agentMain() {
  MainLoop loop;
  // The login-window variant of the host controller will be built here, on this main loop.
  loginAccessLog().notice(agentRunningMessage);
  runUntilTerminated(loop);
  std::exit(0);
}

void runHostApp() {
  MainLoop loop;
  entryLog().notice("host app running without a window ({})", logPublic(TAMBERLYN_VERSION));
  std::exit(runHeadlessHost(loop, {TAMBERLYN_VERSION, std::nullopt}));
}

void runInstallerApp() {
  entryLog().notice("this copy is not in an Applications folder; move the \"Tamberlyn Host\" "
                    "folder to /opt or ~/Applications and open it from there");
}

} // namespace

int main() {
  Entry::main({runHelperDaemon, agentMain, runHostApp, runInstallerApp});
  return 0;
}
