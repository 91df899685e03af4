// Entry point of the host executable: one program serving four roles, chosen from the command
// line and from where the bundle lies. The app role runs the host controller headless until its
// windows exist; the login-window agent runs the controller's login-window variant; the helper
// serves the privileged helper daemon on its socket.
#include "host/app/app_loop.h"
#include "host/app/installer_app.h"
#include "host/app/qt_host_app.h"
#include "host/core/entry.h"
#include "host/core/headless_host.h"
#include "host/core/memory_policy.h"
#include "host/core/roles.h"
#include "host/core/signing_requirements.h"
#include "host/helper/helper_client.h"
#include "host/helper/helper_daemon.h"
#include "host/helper/unix_helper_connection.h"
#include "host/loginwindow/disk_unlock_state.h"
#include "host/loginwindow/login_access_install.h"
#include "host/loginwindow/login_window_access.h"
#include "host/loginwindow/login_window_agent.h"
#include "host/updater/system_updater.h"
#include "host/updater/update_status_row.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/linux/pkexec_administrator_runner.h"

#include <cstdlib>
#include <iostream>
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

// The updater, with its status row printed as the About page would show it, now and at every
// change.
std::shared_ptr<Updater> makeUpdater(const std::shared_ptr<Executor>& main,
                                     const std::shared_ptr<SettingsStore>& settings,
                                     std::function<void()> quit) {
  struct Printed {
    std::shared_ptr<SelfUpdater> updater;
    std::unique_ptr<UpdaterModel> model;
    Subscription subscription;
  };
  auto printed = std::make_shared<Printed>();
  printed->updater = makeSystemUpdater(main, settings, std::move(quit));
  printed->model = std::make_unique<UpdaterModel>(printed->updater, main);
  const auto print = [](const UpdateStatusRow& row) {
    std::cout << row.text;
    if (row.help)
      std::cout << " (" << *row.help << ")";
    std::cout << "\n" << std::flush;
  };
  print(printed->model->row());
  printed->subscription = printed->model->observe(print);
  return std::shared_ptr<Updater>(printed, printed->updater.get());
}

// On a desktop the host runs on Qt's loop, where its windows live; without one, or with
// "--headless", on the headless main loop with the terminal alone.
void runHostApp() {
  HeadlessHostOptions options{TAMBERLYN_VERSION, std::nullopt, addLoginAccessServices, makeUpdater};
  const auto choice = chooseAppLoop(processArguments(), systemDisplayProbes());
  if (choice.loop == AppLoop::qt)
    std::exit(runHostOnQtLoop(options, choice));
  MainLoop loop;
  entryLog().notice("host app running without a window ({})", logPublic(TAMBERLYN_VERSION));
  std::exit(runHeadlessHost(loop, options));
}

// A copy outside the Applications folders shows how to install it, and nothing of the host.
void runInstallerApp() {
  entryLog().notice("this copy is in neither /opt nor ~/Applications");
  std::exit(runInstallerRole());
}

} // namespace

int main() {
  // Before anything else, since the program starts once more: an encoder's buffers on huge pages
  // and what sessions free going back to the system. The helper daemon encodes nothing and is not
  // started again.
  tamberlyn::startWithHostMemory(!tamberlyn::isHelperDaemon());
  // Then, before any thread runs: no other process of the same user may attach to or dump
  // any role of any build, so the helper daemon can trust that a caller it checked runs the code
  // it checked, and no role's memory (passwords, keys) ends up in a core file.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Every role writes to pipes and sockets whose reader may go at any moment (a paste cancelled
  // halfway, a helper client gone): such a write must fail with EPIPE, never end the process.
  // Set before any thread starts, so that every thread inherits it.
  tamberlyn::ignoreBrokenPipeSignals();
  Entry::main({helperMain, agentMain, runHostApp, runInstallerApp});
  return 0;
}
