#include "host/loginwindow/login_window_agent.h"

#include "host/capture/encoder_pool.h"
#include "host/core/helper_call_cancellation.h"
#include "host/core/host_controller.h"
#include "host/core/host_identity.h"
#include "host/core/roles.h"
#include "host/core/screen_services.h"
#include "host/input/x11_input_injection.h"
#include "host/loginwindow/disk_unlock_state.h"
#include "host/loginwindow/login_access_install.h"
#include "host/loginwindow/login_screen_display.h"
#include "kit/runtime/log.h"
#include "kit/screensharing/rfb_screen_sharing_client.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/linux_machine_info.h"
#include "platform/linux/logind_seat_screen.h"
#include "platform/linux/loopback_listener.h"
#include "platform/linux/posix_access_list.h"
#include "platform/linux/wtmp_last_user.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_privacy_permissions.h"

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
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

constexpr int searchesForAnXServer = 30;
// The pen device the agent types through.
constexpr char uinputDevice[] = "/dev/uinput";

// The runtime folder the service manager made for the agent (its user's, 0700); nothing when the
// agent was started some other way.
std::optional<std::filesystem::path> runtimeFolder() {
  const char* folder = std::getenv("RUNTIME_DIRECTORY");
  if (!folder || *folder != '/')
    return std::nullopt;
  return std::filesystem::path(folder);
}

// Looks for seat0's login screen once a second. An X server that is not answering yet, or whose
// authority file is not there yet, is waited for `searches` times; no login screen at all is
// waited for only while `waitForGreeter` says so.
FoundLoginScreen searchLoginScreen(int searches, bool waitForGreeter) {
  bool toldWaiting = false;
  for (int search = 0;; ++search) {
    auto found = findLoginScreenDisplay();
    const auto* problem = std::get_if<LoginScreenProblem>(&found);
    if (!problem || *problem == LoginScreenProblem::wayland)
      return found;
    if (*problem == LoginScreenProblem::noLoginScreen) {
      if (!waitForGreeter)
        return found;
      if (!std::exchange(toldWaiting, true))
        loginAccessLog().notice(waitingForLoginScreenMessage);
    } else if (search >= searches) {
      return found;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void useDisplay(const LoginScreenDisplay& screen) {
  ::setenv("DISPLAY", screen.display.c_str(), 1);
  ::setenv("XAUTHORITY", screen.authority.c_str(), 1);
  loginAccessLog().notice("login window: the login screen is on display {}",
                          logPublic(screen.display));
}

// The service starts the agent with no display of its own: it takes the login screen's, once
// seat0 shows one. A greeter on Wayland is reported and the agent runs on without a picture.
// False when a login screen came up after the start step looked: the agent must start again for
// that step to copy its authority file.
bool useLoginScreenDisplay() {
  if (const char* display = std::getenv("DISPLAY"); display && *display)
    return true;
  if (const auto folder = runtimeFolder()) {
    const auto prepared = readPreparedLoginScreen(*folder);
    if (prepared) {
      if (const auto* screen = std::get_if<LoginScreenDisplay>(&*prepared)) {
        useDisplay(*screen);
        return true;
      }
      const auto problem = std::get<LoginScreenProblem>(*prepared);
      if (problem != LoginScreenProblem::noLoginScreen) {
        loginAccessLog().error("login window: {}", logPublic(describe(problem)));
        return true;
      }
    }
    // As its own user the agent cannot read the authority file; it only notices the login
    // screen and starts again.
    searchLoginScreen(0, true);
    loginAccessLog().notice("login window: the login screen came up; the agent starts again");
    return false;
  }
  const auto found = searchLoginScreen(searchesForAnXServer, true);
  if (const auto* screen = std::get_if<LoginScreenDisplay>(&found))
    useDisplay(*screen);
  else
    loginAccessLog().error("login window: {}",
                           logPublic(describe(std::get<LoginScreenProblem>(found))));
  return true;
}

const passwd* agentUser() {
  const passwd* user = ::getpwnam(std::string(agentUserName).c_str());
  if (!user)
    loginAccessLog().error("login window: no user {} to run the agent as",
                           logPublic(agentUserName));
  return user;
}

// The service's start step, as root: the login screen as it is now left for the agent, and,
// while there is one, the pen device opened to the agent's user (never while a user's session
// has the seat, which the device could type into). Its status is the service's to act on.
int prepareLoginScreen() {
  const auto folder = runtimeFolder();
  const passwd* user = agentUser();
  if (!folder || !user)
    return 1;
  const auto found = searchLoginScreen(searchesForAnXServer, false);
  const auto* problem = std::get_if<LoginScreenProblem>(&found);
  std::error_code error;
  if ((!problem || *problem != LoginScreenProblem::noLoginScreen) &&
      std::filesystem::exists(uinputDevice, error) &&
      !grantUserAccess(uinputDevice, user->pw_uid, accessRead | accessWrite))
    loginAccessLog().error("login window: the pen device couldn't be opened to the agent: {}",
                           logPublic(std::string_view(std::strerror(errno))));
  if (!writePreparedLoginScreen(*folder, found, user->pw_uid, user->pw_gid)) {
    loginAccessLog().error("login window: the login screen couldn't be prepared for the agent");
    return 1;
  }
  return 0;
}

// The service's stop step, as root: the pen device is closed to the agent's user again.
int releaseLoginScreen() {
  const passwd* user = agentUser();
  std::error_code error;
  if (user && std::filesystem::exists(uinputDevice, error) &&
      !revokeUserAccess(uinputDevice, user->pw_uid))
    loginAccessLog().error("login window: the pen device's entry for the agent stays");
  return 0;
}

} // namespace

void agentMain(std::string appVersion) {
  const auto& arguments = processArguments();
  int stepStatus = -1;
  if (hasWholeArgument(arguments, prepareLoginScreenArgument))
    stepStatus = prepareLoginScreen();
  else if (hasWholeArgument(arguments, releaseLoginScreenArgument))
    stepStatus = releaseLoginScreen();
  else if (!useLoginScreenDisplay())
    stepStatus = 0; // the service starts the agent again
  if (stepStatus >= 0) {
    std::fflush(nullptr);
    std::_Exit(stepStatus);
  }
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
