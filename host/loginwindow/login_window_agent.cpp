#include "host/loginwindow/login_window_agent.h"

#include "host/capture/encoder_pool.h"
#include "host/core/helper_call_cancellation.h"
#include "host/core/host_controller.h"
#include "host/core/host_identity.h"
#include "host/core/roles.h"
#include "host/core/screen_services.h"
#include "host/input/x11_input_injection.h"
#include "host/loginwindow/disk_unlock_state.h"
#include "host/loginwindow/login_screen_display.h"
#include "kit/runtime/log.h"
#include "kit/screensharing/rfb_screen_sharing_client.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/linux_machine_info.h"
#include "platform/linux/logind_seat_screen.h"
#include "platform/linux/loopback_listener.h"
#include "platform/linux/wtmp_last_user.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_privacy_permissions.h"

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace tamberlyn {

namespace {

constexpr std::string_view settingsDomain = "com.vellacourt.tamberlyn.host";
constexpr std::string_view networkQueueLabel = "com.vellacourt.tamberlyn.host.network";
constexpr std::string_view inputQueueLabel = "com.vellacourt.tamberlyn.host.input";

HostController::Setup makeSetup(std::shared_ptr<EncoderPool>& encoders,
                                const LoginWindowAgentOptions& options,
                                std::shared_ptr<Executor> main, ThreadExecutor& networkQueue,
                                std::shared_ptr<LoginWindowAccess> access) {
  const auto path = options.accessFile;
  const auto owner = options.accessFileOwner;
  AccessFileReader readAccessFile = [path, owner] {
    return LoginAccess::readAccessFile(path, owner);
  };

  auto settings = std::make_shared<JsonFileSettingsStore>(
      options.settingsFolder.empty() ? JsonFileSettingsStore::standardFolder()
                                     : options.settingsFolder,
      settingsDomain);
  LinuxMachineInfo machine;
  HostIdentity::Sources sources{*settings, machine, options.appVersion, true, readAccessFile};

  HostController::Setup setup;
  setup.loginWindowAgent = true;
  setup.mainQueue = std::move(main);
  // Lent, never owned: a session must not hold the last reference to the queue it runs on.
  setup.networkQueue = std::shared_ptr<Executor>(&networkQueue, [](Executor*) {});
  setup.makeInputQueue = [] {
    return std::make_shared<ThreadExecutor>(std::string(inputQueueLabel));
  };
  setup.identity = HostIdentity::current(sources);
  setup.settings = std::move(settings);
  TlsPskAcceptor::Options listening;
  listening.address = options.listenAddress;
  setup.listenerBackend = std::make_shared<TlsDeviceListenerBackend>(networkQueue, listening);
  if (options.advertise)
    setup.advertiser = AvahiAdvertiser::create();
  setup.port = options.port;
  setup.services.readAccessFile = std::move(readAccessFile);
  setup.services.loginAccess = std::move(access);
  setup.services.fileVault = std::make_shared<NoDiskUnlockState>();
  setup.services.makeScreenSharingClient =
      options.screenSharing ? options.screenSharing : screenSharingClientFactory();
  setup.services.makeInputInjector = options.makeInputInjector;
  // The login screen's X server, when there is one; no sound in this role.
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    auto screen = openX11ScreenServices(setup.mainQueue, true);
    setup.services.displayManager = screen.displayManager;
    setup.services.makeScreenStreamer = screen.makeStreamer;
    encoders = screen.encoders;
  }
  return setup;
}

} // namespace

ScreenSharingClientFactory screenSharingClientFactory() {
  return [](std::uint16_t port) -> std::shared_ptr<ScreenSharingClient> {
    RfbScreenSharingClient::Options options;
    options.port = port;
    // The password goes only to root's own end of this very connection.
    options.peerIsTrusted = [](int connection) {
      return LoopbackListener::peerOwner(connection) == uid_t{0};
    };
    return std::make_shared<RfbScreenSharingClient>(std::move(options));
  };
}

int runLoginWindowAgent(MainLoop& loop, LoginWindowAgentOptions options) {
  // The main loop is shared as the main queue without being owned.
  std::shared_ptr<Executor> main(&loop, [](Executor*) {});
  std::unique_ptr<ThreadExecutor> ownNetworkQueue;
  ThreadExecutor* networkQueue = nullptr;
  if (options.processController) {
    // The process's one controller lives until the process ends, and so must its queue.
    static ThreadExecutor* const processNetworkQueue =
        new ThreadExecutor(std::string(networkQueueLabel));
    networkQueue = processNetworkQueue;
  } else {
    ownNetworkQueue = std::make_unique<ThreadExecutor>(std::string(networkQueueLabel));
    networkQueue = ownNetworkQueue.get();
  }
  auto access = std::make_shared<LoginWindowAccess>(options.access);

  std::shared_ptr<HostController> controller;
  std::shared_ptr<EncoderPool> encoders;
  bool quitting = false;
  auto serve = [&] {
    if (options.processController)
      controller = HostController::shared(
          [&] { return makeSetup(encoders, options, main, *networkQueue, access); });
    else
      controller =
          HostController::create(makeSetup(encoders, options, main, *networkQueue, access));
    loginAccessLog().notice(LoginAccess::agentRunningMessage);
    if (options.onRunning)
      options.onRunning(*controller);
  };
  // Goodbyes to every device, bounded, then leave the loop.
  auto end = [&] {
    if (std::exchange(quitting, true))
      return;
    if (controller)
      controller->applicationWillTerminate([&loop] { loop.quit(); });
    else
      loop.quit();
  };

  // The system ends the agent with SIGTERM when a user has logged in.
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    if (!error)
      end();
  });
  bool toldWaiting = false;
  // Reports run on the loop; once this returns, one that still comes (from a watch someone else
  // keeps) must not reach what this function owned.
  const auto running = std::make_shared<bool>(true);
  if (options.loginScreen) {
    options.loginScreen->start(main, [&, running](ScreenOwner owner) {
      if (!*running || quitting)
        return;
      if (controller) {
        if (owner != ScreenOwner::loginScreen) {
          loginAccessLog().notice(LoginAccess::loginScreenGoneMessage);
          end();
        }
        return;
      }
      if (owner == ScreenOwner::loginScreen)
        serve();
      else if (!std::exchange(toldWaiting, true))
        loginAccessLog().notice(LoginAccess::waitingForLoginScreenMessage);
    });
  } else {
    loop.post(serve);
  }
  loop.run();
  signals.cancel();
  *running = false;
  options.loginScreen.reset();
  // A loop that no longer runs must not be taken for a stuck one.
  access->stopWatchdogs();
  if (!options.processController)
    controller.reset();
  // The encoders opened ahead for the next device go before the agent does.
  if (encoders)
    encoders->close();
  return 0;
}

namespace LoginAccess {

namespace {

// The service starts the agent with no display of its own: it takes the login screen's, once
// seat0 shows one. A greeter on Wayland is reported and the agent runs on without a picture.
void useLoginScreenDisplay() {
  if (const char* display = std::getenv("DISPLAY"); display && *display)
    return;
  constexpr int searchesForAnXServer = 30;
  bool toldWaiting = false;
  for (int search = 0;; ++search) {
    const auto found = findLoginScreenDisplay();
    if (const auto* screen = std::get_if<LoginScreenDisplay>(&found)) {
      ::setenv("DISPLAY", screen->display.c_str(), 1);
      ::setenv("XAUTHORITY", screen->authority.c_str(), 1);
      loginAccessLog().notice("login window: the login screen is on display {}",
                              logPublic(screen->display));
      return;
    }
    const auto problem = std::get<LoginScreenProblem>(found);
    if (problem == LoginScreenProblem::wayland ||
        (problem != LoginScreenProblem::noLoginScreen && search >= searchesForAnXServer)) {
      loginAccessLog().error("login window: {}", logPublic(describe(problem)));
      return;
    }
    if (problem == LoginScreenProblem::noLoginScreen && !std::exchange(toldWaiting, true))
      loginAccessLog().notice(waitingForLoginScreenMessage);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

} // namespace

void agentMain(std::string appVersion) {
  useLoginScreenDisplay();
  MainLoop loop;
  LoginWindowAgentOptions options;
  options.appVersion = std::move(appVersion);
  options.access.loginWindowAgent = isLoginWindowAgent();
  // The login screen's X server, when the agent was given one.
  options.access.permissions = std::make_shared<X11PrivacyPermissions>(X11Connection::open());
  // Devices see who logged in last, as the login records keep it.
  options.access.readLastUserName = [] { return lastUserFromWtmp(); };
  // Served only while the display manager's login screen has seat0.
  options.loginScreen = std::make_shared<LogindSeatScreen>();
  // Device input acts on the login screen; each step of key posting is recorded for the
  // watchdog.
  options.makeInputInjector = [] {
    return makeX11InputInjector(std::nullopt, [](std::string_view stage) {
      LoginWindowStage::shared().set(std::string(stage));
    });
  };
  const int status = runLoginWindowAgent(loop, std::move(options));
  // The process's one controller and its queues still run: end without destroying anything
  // under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

} // namespace LoginAccess

} // namespace tamberlyn
