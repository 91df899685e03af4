// Entry point of the host executable: one program serving four roles, chosen from the command
// line and from where the bundle lies. The app role runs the host controller headless until its
// windows exist; the login-window agent runs the controller's login-window variant; the helper
// serves the privileged helper daemon on its socket.
#include "host/core/entry.h"
#include "host/core/headless_host.h"
#include "host/core/roles.h"
#include "host/core/signing_requirements.h"
#include "host/helper/helper_daemon.h"
#include "host/loginwindow/login_window_agent.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"

#include <cstdlib>
#include <string_view>
#include <sys/prctl.h>

namespace {

using namespace tamberlyn;

const Log& entryLog() {
  static const Log log("entry");
  return log;
}

void helperMain() {
  runHelperDaemon();
}

void agentMain() {
  LoginAccess::agentMain(TAMBERLYN_VERSION);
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
  // A release install cannot be attached to or dumped by other processes of the same user, so
  // the helper daemon can trust that a caller it checked runs the code it checked.
  if (isDeveloperIDSigned())
    ::prctl(PR_SET_DUMPABLE, 0);
  Entry::main({helperMain, agentMain, runHostApp, runInstallerApp});
  return 0;
}
