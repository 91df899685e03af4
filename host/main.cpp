// Entry point of the host executable: one program serving four roles, chosen from the command
// line and from where the bundle lies. The app role runs the host controller headless until its
// windows exist; the login-window agent runs the controller's login-window variant; the helper
// serves the privileged helper daemon on its socket.
#include "host/core/entry.h"
#include "host/core/headless_host.h"
#include "host/core/roles.h"
#include "host/core/signing_requirements.h"
#include "host/helper/helper_client.h"
#include "host/helper/helper_daemon.h"
#include "host/helper/unix_helper_connection.h"
#include "host/loginwindow/disk_unlock_state.h"
#include "host/loginwindow/login_access_install.h"
#include "host/loginwindow/login_window_access.h"
#include "host/loginwindow/login_window_agent.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/linux/pkexec_administrator_runner.h"

#include <cstdlib>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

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

// The app's side of login-window access: what is installed, the helper client and the
// administrator scripts, all on this system's fixed layout.
void addLoginAccessServices(HostServices& services, const std::shared_ptr<Executor>& main) {
  const auto layout = LoginAccess::Layout::system();
  const auto bundle = mainBundlePath();
  LoginWindowAccess::Options access;
  access.readInstalledVersion = [layout] { return LoginAccess::installedVersion(layout); };
  services.loginAccess = std::make_shared<LoginWindowAccess>(std::move(access));
  services.fileVault = std::make_shared<NoDiskUnlockState>();
  HelperClient::Options helper;
  helper.environment.main = main;
  helper.environment.deadlines = main;
  helper.environment.makeConnection = UnixHelperConnection::factory({});
  helper.bundlePath = bundle;
  helper.userName = HelperClient::currentUserName;
  helper.installed = [layout] { return LoginAccess::installedVersion(layout).has_value(); };
  helper.copyDiffers = [layout, bundle] {
    return !LoginAccess::installedCopyIsCurrent(layout, bundle);
  };
  services.helper = std::make_shared<HelperClient>(std::move(helper));
  // The host's one administrator runner, shared with the components.
  auto runner = services.administrator ? services.administrator
                                       : std::make_shared<PkexecAdministratorRunner>();
  services.loginAccessInstaller =
      std::make_shared<LoginAccess::ScriptInstaller>(layout, runner, bundle, ::getuid());
}

void runHostApp() {
  MainLoop loop;
  entryLog().notice("host app running without a window ({})", logPublic(TAMBERLYN_VERSION));
  HeadlessHostOptions options{TAMBERLYN_VERSION, std::nullopt, addLoginAccessServices};
  std::exit(runHeadlessHost(loop, options));
}

void runInstallerApp() {
  entryLog().notice("this copy is not in an Applications folder; move the \"Tamberlyn Host\" "
                    "folder to /opt or ~/Applications and open it from there");
}

} // namespace

int main() {
  // First, before anything else runs: no other process of the same user may attach to or dump
  // any role of any build, so the helper daemon can trust that a caller it checked runs the code
  // it checked, and no role's memory (passwords, keys) ends up in a core file.
  ::prctl(PR_SET_DUMPABLE, 0);
  Entry::main({helperMain, agentMain, runHostApp, runInstallerApp});
  return 0;
}
