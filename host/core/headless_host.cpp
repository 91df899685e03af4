#include "host/core/headless_host.h"

#include "design/qr_code.h"
#include "host/activity/diagnostic_activity_model.h"
#include "host/activity/host_activity_journal.h"
#include "host/audio/mac_microphone.h"
#include "host/audio/mac_speakers.h"
#include "host/audio/microphone_monitor.h"
#include "host/audio/queued_microphone.h"
#include "host/audio/queued_speakers.h"
#include "host/audio/virtual_microphone_feed.h"
#include "host/camera/camera_preview.h"
#include "host/camera/virtual_camera_sink_feed.h"
#include "host/capture/encoder_pool.h"
#include "host/components/microphone_install.h"
#include "host/components/systemd_camera_extension.h"
#include "host/core/bundle_info.h"
#include "host/core/desktop_backends.h"
#include "host/core/host_controller.h"
#include "host/core/host_identity.h"
#include "host/core/host_trust_mode.h"
#include "host/core/meeting_detection.h"
#include "host/core/meeting_devices_queue.h"
#include "host/core/relaunch.h"
#include "host/core/roles.h"
#include "host/core/screen_services.h"
#include "host/core/signing_requirements.h"
#include "host/core/small_file.h"
#include "host/core/system_virtual_devices.h"
#include "host/input/accessibility_text_input_monitor.h"
#include "host/input/x11_input_injection.h"
#include "kit/runtime/log.h"
#include "kit/transport/sound_listener.h"
#include "platform/camera_device_system.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/camera_service_devices.h"
#include "platform/linux/freedesktop_trash.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/linux_machine_info.h"
#include "platform/linux/logind_console_session.h"
#include "platform/linux/logind_power_assertions.h"
#include "platform/linux/logind_system_restart.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_audio_engine.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "platform/linux/secret_service_keychain.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_pointer.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "platform/paths.h"

#include <asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <unistd.h>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("entry");
  return instance;
}

constexpr std::string_view settingsDomain = "com.vellacourt.tamberlyn.host";
constexpr std::string_view loginAccessBackgroundQueueLabel =
    "com.vellacourt.tamberlyn.host.background";
constexpr Duration countdownInterval = std::chrono::seconds(60);
// The preview's view is re-evaluated this often; it shows the camera while it is live.
constexpr Duration cameraPreviewInterval = std::chrono::milliseconds(500);
constexpr std::string_view cameraLiveText = "Device camera: live";
constexpr std::string_view cameraNoSignalText = "Device camera: no signal";
constexpr std::string_view cameraExtensionRecordsFileName = "camera-extension.json";

std::string minutesAndSeconds(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  std::string text = std::to_string(seconds / 60) + ":";
  const auto rest = seconds % 60;
  if (rest < 10)
    text += "0";
  return text + std::to_string(rest);
}

std::optional<std::uint16_t> portFromEnvironment() {
  const char* text = std::getenv("TAMBERLYN_PORT");
  if (!text || !*text)
    return std::nullopt;
  std::uint16_t port = 0;
  const std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), port);
  // 0 asks the system for a free port, which the listener's log line names.
  if (error != std::errc() || end != view.data() + view.size())
    return std::nullopt;
  return port;
}

// Without windows, the environment switches restarts from devices on ("1") or off ("0"), as the
// settings switch does (the choice is kept).
std::optional<bool> allowRestartFromEnvironment() {
  const char* text = std::getenv("TAMBERLYN_ALLOW_RESTART");
  if (!text)
    return std::nullopt;
  const std::string_view value(text);
  if (value == "1")
    return true;
  if (value == "0")
    return false;
  return std::nullopt;
}

bool hearMicrophoneFromEnvironment() {
  const char* text = std::getenv("TAMBERLYN_HEAR_MICROPHONE");
  return text && std::string_view(text) == "1";
}

// Brings the virtual microphone's modules into the running sound server unless the microphone
// is there already (its start-up files loaded it); whether this call loaded them.
bool loadVirtualMicrophone(const PulseAudioClient::Options& options) {
  try {
    auto client = PulseAudioClient::connect(options);
    if (!PulseVirtualMicrophone::installUnlessPresent(*client)) {
      log().notice("the virtual microphone is already present");
      return false;
    }
    std::cout << "Virtual microphone \"" << PulseVirtualMicrophone::microphoneName << "\" loaded\n"
              << std::flush;
    return true;
  } catch (const PulseAudioError& error) {
    log().error("could not load the virtual microphone: {}", logPublic(std::string(error.what())));
    return false;
  }
}

void unloadVirtualMicrophone(const PulseAudioClient::Options& options) {
  try {
    auto client = PulseAudioClient::connect(options);
    PulseVirtualMicrophone::removeLoaded(*client);
  } catch (const PulseAudioError& error) {
    log().error("could not unload the virtual microphone: {}",
                logPublic(std::string(error.what())));
  }
}

// The camera service's devices. The client reconnects, so a service started later (its user unit
// enabled by a camera install) shows through the device watch; without a socket path, none.
std::shared_ptr<CameraDeviceSystem> openCameraDevices() {
  if (const auto socket = CameraIPC::defaultSocketPath()) {
    auto service = std::make_shared<CameraServiceDevices>(*socket);
    if (service->answers())
      log().notice("camera service at {}", logPublic(socket->string()));
    else
      log().notice("no camera service yet: the virtual camera is off until it starts");
    return service;
  }
  log().notice("no camera service: the virtual camera is off");
  return std::make_shared<AbsentCameraDeviceSystem>();
}

} // namespace

std::string terminalQRCode(std::string_view text) {
  // The same modules as the pairing panel's picture.
  const auto code = design::encodeQr(text);
  if (!code)
    return {};
  const int width = code->width;
  const int quiet = 2;
  auto dark = [&](int x, int y) { return code->isDark(x, y); };
  // Light modules print as blocks so the code reads on a dark terminal.
  std::string out;
  for (int y = -quiet; y < width + quiet; y += 2) {
    for (int x = -quiet; x < width + quiet; ++x) {
      const bool top = !dark(x, y);
      const bool bottom = !dark(x, y + 1);
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += " ";
    }
    out += "\n";
  }
  return out;
}

std::string loginAccessStateText(const std::optional<std::string>& build) {
  if (!build)
    return "Login-window access: not set up";
  return "Login-window access: set up (" + *build + ")";
}

std::string componentStateText(bool microphoneInstalled, bool microphoneOutdated,
                               bool cameraInstalled, CameraExtensionPending cameraPending) {
  std::string text = "Tamberlyn Microphone: ";
  text += !microphoneInstalled ? "not installed"
          : microphoneOutdated ? "installed, update available"
                               : "installed";
  text += "; Tamberlyn Camera: ";
  text += cameraInstalled ? "installed" : "not installed";
  if (cameraPending == CameraExtensionPending::awaitingApproval)
    text += ", waiting for approval";
  else if (cameraPending == CameraExtensionPending::removalAfterRestart)
    text += ", an older copy goes at the next restart";
  return text;
}

std::string restartStateText(bool allowed, const std::optional<std::string>& problem) {
  if (!allowed)
    return "Restart from devices: off";
  if (!problem)
    return "Restart from devices: allowed";
  return "Restart from devices: allowed. " + *problem;
}

std::shared_ptr<SettingsStore> openHostSettings() {
  return std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::standardFolder(),
                                                 settingsDomain);
}

int runHeadlessHost(MainLoop& loop, const HeadlessHostOptions& options) {
  HostLoop hostLoop;
  // The main loop is shared as the main queue without being owned.
  hostLoop.main = std::shared_ptr<Executor>(&loop, [](Executor*) {});
  hostLoop.quit = [&loop] { loop.quit(); };
  hostLoop.run = [&loop](std::function<void()> terminate) {
    asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    signals.async_wait([terminate = std::move(terminate)](const std::error_code& error, int) {
      if (!error)
        terminate();
    });
    loop.run();
    signals.cancel();
  };
  return runHost(hostLoop, options);
}

int runHost(const HostLoop& loop, const HeadlessHostOptions& options) {
  const std::shared_ptr<Executor> main = loop.main;
  // Owned here and lent to the controller, so the sessions it runs never hold the last
  // reference (a queue must not be destroyed on its own thread).
  ThreadExecutor networkQueue("com.vellacourt.tamberlyn.host.network");
  std::shared_ptr<Executor> network(&networkQueue, [](Executor*) {});
  // The text-input monitor's queue, lent the same way and outliving the controller.
  ThreadExecutor textFocusQueue{std::string(AccessibilityTextInputMonitor::queueLabel)};

  const std::shared_ptr<SettingsStore> settings =
      options.settings ? options.settings : openHostSettings();
  LinuxMachineInfo machine;
  HostIdentity::Sources sources{*settings, machine, options.appVersion, false, {}};

  // The app's normal quit, for the services that end the app (reopening, an update); set once the
  // controller exists, and run on the main queue.
  const auto quit = std::make_shared<std::function<void()>>([] {});

  HostController::Setup setup;
  setup.mainQueue = main;
  setup.networkQueue = network;
  setup.makeInputQueue = [] {
    return std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.host.input");
  };
  setup.identity = HostIdentity::current(sources);
  setup.settings = settings;
  setup.stores.mode = currentHostTrustMode();
  setup.stores.secure = makeSecureTrustStore(secretServiceKeychainOperations());
  setup.stores.file = makeTrustStore();
  setup.listenerBackend = std::make_shared<TlsDeviceListenerBackend>(networkQueue);
  setup.advertiser = AvahiAdvertiser::create();
  setup.port = options.port ? options.port : portFromEnvironment();
  // Files from devices land in the user's downloads folder, made when missing.
  const auto downloads = Paths::current().downloads();
  std::error_code folderError;
  std::filesystem::create_directories(downloads, folderError);
  setup.downloadsFolder = downloads;
  // The computer's sound may travel in datagrams beside the stream, on a port of its own.
  setup.makeSoundListener = [&networkQueue](SecretBytes sendKey, SecretBytes receiveKey) {
    return SoundListener::createUdp(networkQueue, std::move(sendKey), std::move(receiveKey));
  };
  setup.loginItem =
      std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forCurrentProcess());
  // The device camera: its preview, and its feed into the virtual camera that the camera service
  // serves to meeting apps; without the service the feed gives up at start.
  ThreadExecutor cameraQueue{std::string(VirtualCameraSinkFeed::queueLabel)};
  const std::shared_ptr<CameraDeviceSystem> cameraDevices = openCameraDevices();
  const auto preview = std::make_shared<CameraPreview>();
  const auto cameraFeed =
      VirtualCameraSinkFeed::create(std::shared_ptr<Executor>(&cameraQueue, [](Executor*) {}),
                                    meetingDevicesQueue(), cameraDevices);
  setup.services.cameraRenderer = preview;
  setup.services.virtualCamera = cameraFeed;
  setup.services.power = std::make_shared<LogindPowerAssertions>();
  // The app's activity journal; an unsigned build's stays unavailable and makes no folder.
  const auto journal =
      makeHostActivityJournal(Paths::current(), setup.stores.mode == HostTrustMode::keychain,
                              secretServiceKeychainOperations());
  setup.services.journal = journal;
  // Without the privileged helper a device's restart goes to logind; polkit decides.
  setup.services.systemRestart = std::make_shared<LogindSystemRestart>();
  // "Hear the mic here" plays the device's microphone on the default output through PulseAudio.
  AudioMicrophoneMonitor::Setup monitorSetup;
  monitorSetup.makeEngine = [] { return PulseAudioEngine::make({}); };
  const auto microphoneMonitor = std::make_shared<AudioMicrophoneMonitor>(monitorSetup);
  setup.services.microphoneMonitor = microphoneMonitor;
  // The device's microphone also goes into the virtual microphone that meeting apps record; the
  // probes ask the sound server whether that device exists.
  PulseAudioClient::Options soundServer;
  soundServer.deadline = std::chrono::seconds(2);
  const auto microphoneSystem = std::make_shared<PulseVirtualMicrophone>(soundServer);
  setup.services.virtualMicrophone =
      AudioVirtualMicrophoneFeed::create(meetingDevicesQueue(), microphoneSystem);
  // Administrator scripts (login-window access, components) and other blocking work run here,
  // one at a time.
  setup.backgroundQueue =
      std::make_shared<ThreadExecutor>(std::string(loginAccessBackgroundQueueLabel));
  // The windows' own requests to services (playback, permissions, the login item, the keep-awake
  // lock, the clipboard) run here, one at a time: never behind an administrator's password.
  setup.actionQueue = std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.host.actions");
  setup.services.administrator = std::make_shared<PkexecAdministratorRunner>();
  // The components: the microphone's folder and start-up files, the camera service as a user
  // unit, and the records of what is enabled.
  const auto bundle = mainBundlePath();
  const auto team = processSigningTeams().own;
  const auto records = Paths::current().userApplicationSupport() / "Tamberlyn Host" /
                       std::string(cameraExtensionRecordsFileName);
  SystemVirtualDevices::Options components;
  components.microphone = microphoneSystem;
  components.camera = cameraDevices;
  components.bundle = bundle;
  components.microphoneModules = {{std::string(PulseVirtualMicrophone::feedSinkModule),
                                   PulseVirtualMicrophone::feedSinkArguments()},
                                  {std::string(PulseVirtualMicrophone::microphoneModule),
                                   PulseVirtualMicrophone::microphoneArguments()}};
  components.administrator = setup.services.administrator;
  components.loadMicrophone = [soundServer] { loadVirtualMicrophone(soundServer); };
  components.unloadMicrophone = [soundServer] { unloadVirtualMicrophone(soundServer); };
  components.extensionRecords = records;
  components.team = team;
  components.cameraSystem =
      [service = std::dynamic_pointer_cast<CameraServiceDevices>(cameraDevices), records, team] {
        Components::CameraSystemState state;
        const auto text = readSmallRegularFile(records, Components::maximumRecordsSize);
        state.recordsEnabled = Components::cameraExtensionEnabled(
            text ? Components::parseExtensionRecords(*text) : std::nullopt, team);
        state.unit = SystemdCameraExtension::unitState("/usr/bin/systemctl");
        const auto kernel = CameraLoopbackInstall::Layout::system();
        state.kernel = CameraLoopbackInstall::ourDevice(kernel)
                           ? Components::CameraKernelSide::ready
                       : CameraLoopbackInstall::moduleInstalled(kernel)
                           ? Components::CameraKernelSide::notLoaded
                           : Components::CameraKernelSide::notInstalled;
        const auto writing = service ? service->loopbackDevice() : std::nullopt;
        state.writerOpen = writing && !writing->empty();
        return state;
      };
  setup.services.virtualDevices = std::make_shared<SystemVirtualDevices>(std::move(components));
  SystemdCameraExtension::Options camera;
  camera.main = main;
  camera.background = setup.backgroundQueue;
  camera.unitFolder = Paths::current().userConfiguration() / "systemd" / "user";
  camera.records = records;
  camera.team = team;
  camera.serviceExecutable = bundle / std::string(Components::cameraServiceExecutable);
  camera.hostExecutable = bundle / "tamberlyn-host";
  if (auto info = readBundleInfo(bundle))
    camera.bundled = {info->version.value_or(""), info->shortVersion.value_or("")};
  // Meeting apps see the camera as a loopback video device; its kernel module is set up in the
  // same administrator run.
  camera.loopback = CameraLoopbackInstall::Layout::system();
  camera.administrator = setup.services.administrator;
  setup.services.systemExtensions = SystemdCameraExtension::create(std::move(camera));
  setup.services.hasTeamIdentifier = [] { return !processSigningTeams().own.empty(); };
  // Reopening quits the normal way once the shell that reopens the app has started.
  setup.services.relaunch = [quit, main](double seconds) {
    startRelaunch(seconds, mainExecutablePath(), ::getpid());
    main->post([quit] { (*quit)(); });
  };
  // While a device plays the computer's sound the speakers are muted, and while it lends its
  // microphone that is the default input; the virtual microphone's feed is never taken for the
  // speakers.
  const auto soundDevices = std::make_shared<PulseAudioDevices>(
      soundServer, std::vector<std::string>{std::string(PulseVirtualMicrophone::feedSinkName)});
  // The mute asks the sound server: on a queue of the speakers' own, where they live (their
  // retries while a muted output is missing would otherwise hold the windows' requests).
  setup.services.speakers = std::make_shared<QueuedMacSpeakers>(
      "com.vellacourt.tamberlyn.host.speakers",
      [&soundDevices, &settings](std::shared_ptr<Executor> queue) {
        return AudioMacSpeakers::create(std::move(queue), soundDevices, settings);
      });
  // The default input's switch asks the same server: on a queue of the microphone's own.
  setup.services.microphone = std::make_shared<QueuedMacMicrophone>(
      "com.vellacourt.tamberlyn.host.microphone",
      [&soundDevices, &settings](std::shared_ptr<Executor> queue) {
        return AudioMacMicrophone::create(std::move(queue), soundDevices, settings,
                                          std::string(PulseVirtualMicrophone::microphoneUID));
      });
  // The meeting detector reads windows through the same accessibility connection.
  std::shared_ptr<Accessibility> meetingAccessibility;
  // The desktop's backends, chosen once: X11, GNOME on Wayland, or nothing where the host could
  // neither read the screen nor post input (pointer and clipboard forwarding then stay off too).
  auto desktop =
      openDesktopBackends(main, static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes));
  std::cout << desktop.line << "\n" << std::flush;
  setup.desktop = {desktop.desktop.cursor, desktop.desktop.pointer, desktop.desktop.displays,
                   desktop.desktop.pasteboard};
  setup.permissions = desktop.desktop.permissions;
  // The Activity panel's one model over the app's one journal; a copied report goes to this
  // desktop's clipboard marked local-only. Reports render on a queue of their own.
  ActivityReportModel::Queues activityQueues;
  activityQueues.main = main;
  activityQueues.worker =
      std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.host.activity-report");
  const auto activity = DiagnosticActivityModel::create(
      activityJournal(journal), activityCopySink(desktop.desktop.pasteboard), activityQueues);
  setup.services.makeInputInjector = desktop.makeInputInjector;
  // The focused text field, when the desktop's accessibility bus is there; its frames are in
  // screen pixels, as the monitors' bounds are.
  if (auto accessibility =
          desktop.textBounds ? AtspiAccessibility::create(desktop.kind == DesktopKind::gnomeWayland)
                             : nullptr) {
    AccessibilityTextInputMonitor::Setup text;
    text.queue = std::shared_ptr<Executor>(&textFocusQueue, [](Executor*) {});
    meetingAccessibility = accessibility;
    text.accessibility = std::move(accessibility);
    text.displayBounds = [bounds = desktop.textBounds](DisplayID id) -> std::optional<ScreenRect> {
      const auto shown = id == 0 ? bounds->mainDisplay() : std::optional(id);
      return shown ? bounds->bounds(*shown) : std::nullopt;
    };
    setup.services.textInputMonitor = AccessibilityTextInputMonitor::create(std::move(text));
  }
  if (desktop.desktop.loginItem)
    setup.loginItem = desktop.desktop.loginItem;
  // The screen: what a device sees and where its pictures come from.
  setup.services.displayManager = desktop.screen.displayManager;
  setup.services.makeScreenStreamer = desktop.screen.makeStreamer;
  // libatspi holds one connection per process, so the detector reads the tree on the text
  // monitor's queue.
  setup.services.meetingDetector = makeMeetingDetector(
      Paths::current(), std::shared_ptr<Executor>(&textFocusQueue, [](Executor*) {}),
      meetingAccessibility);
  if (options.makeUpdater)
    setup.services.updater =
        options.makeUpdater(main, settings, [quit, main] { main->post([quit] { (*quit)(); }); });
  const auto updater = setup.services.updater;
  if (options.addLoginAccessServices)
    options.addLoginAccessServices(setup.services, main);
  // --- uninstall ---
  {
    auto& parts = setup.uninstall;
    const Paths paths = Paths::current();
    parts.trash = std::make_shared<FreedesktopTrash>(FreedesktopTrash::forCurrentUser());
    parts.keychain = secretServiceKeychainOperations();
    parts.dataFolder = paths.userApplicationSupport() / std::string(trustStoreFolder);
    if (auto file = std::dynamic_pointer_cast<JsonFileSettingsStore>(settings))
      parts.settingsFile = file->filePath();
    parts.launcherEntries = {paths.userApplicationSupport() / "applications" /
                             std::string(XdgAutostartLoginItem::fileName)};
    parts.bundle = mainBundlePath();
    parts.resetActivity = [activity] {
      if (activity)
        activity->reset();
    };
    parts.stopJournal = [journal, main](std::function<void()> done) {
      journal->stop(main, std::move(done));
    };
  }
  const std::uint16_t port = setup.port.value_or(47100);
  log().notice("paired devices kept in {} mode",
               logPublic(std::string(trustModeName(setup.stores.mode))));

  auto controller = HostController::create(std::move(setup));
  // The controller flushed the journal as it started; once that settled, say where it stands.
  journal->flush(main, [journal](DiagnosticJournal::Outcome) {
    log().notice("activity journal {}", logPublic(describeJournalState(journal->state())));
  });
  auto& paired = controller->paired();
  // With windows the dashboard shows pairing and opens it by itself, and the session card holds
  // "Hear the mic here"; the terminal does both only without them.
  const bool windowsShowPairing = static_cast<bool>(options.attachWindows);
  // Without windows, the environment turns "Hear the mic here" on.
  if (!windowsShowPairing && hearMicrophoneFromEnvironment()) {
    controller->setMonitorMicrophone(true);
    std::cout << "Playing the device's microphone on this computer\n" << std::flush;
  }

  // Fast user switching and wake, as the session manager reports them, on the main loop.
  LogindConsoleSession consoleSession;
  auto onController =
      [weak = std::weak_ptr<HostController>(controller)](void (HostController::*event)()) {
        return [weak, event] {
          if (auto strong = weak.lock())
            (strong.get()->*event)();
        };
      };
  consoleSession.start(main, {onController(&HostController::consoleSessionResigned),
                              onController(&HostController::consoleSessionBecameActive),
                              onController(&HostController::didWake)});

  cameraFeed->watchDevices(main, [weak = std::weak_ptr<HostController>(controller)] {
    if (auto strong = weak.lock())
      strong->cameraDevicesChanged();
  });

  // Port 0 leaves the choice to the system: the listener's log line names the port it got.
  const std::string portText = port != 0 ? std::to_string(port) : std::string("PORT");
  std::cout << "Tamberlyn Host " << options.appVersion << " as \"" << controller->identity().name
            << "\" on "
            << (port != 0 ? "port " + portText
                          : "a port the system picks (see \"listening on port\")")
            << "\n"
            << std::flush;

  std::vector<Subscription> subscriptions;
  subscriptions.push_back(controller->listenerStatus.observe([](const std::string& text) {
    std::cout << text << "\n" << std::flush;
  }));
  // Without windows, what the settings page would show of login-window access and restarts, now
  // and at every change; with them, the Restart & Login page shows it and its switch decides.
  if (!windowsShowPairing) {
    subscriptions.push_back(
        controller->loginAccessBuild.observe([](const std::optional<std::string>& build) {
          std::cout << loginAccessStateText(build) << "\n" << std::flush;
        }));
    subscriptions.push_back(
        controller->loginAccessMessage.observe([](const std::optional<std::string>& text) {
          if (text)
            std::cout << *text << "\n" << std::flush;
        }));
    auto printRestartState = [weak = std::weak_ptr<HostController>(controller)] {
      if (auto self = weak.lock())
        std::cout << restartStateText(self->allowRestart.get(), self->restartProblem.get()) << "\n"
                  << std::flush;
    };
    std::cout << loginAccessStateText(controller->loginAccessBuild.get()) << "\n";
    printRestartState();
    subscriptions.push_back(
        controller->allowRestart.observe([printRestartState](bool) { printRestartState(); }));
    subscriptions.push_back(controller->restartProblem.observe(
        [printRestartState](const std::optional<std::string>&) { printRestartState(); }));
  }
  if (auto allow = windowsShowPairing ? std::nullopt : allowRestartFromEnvironment())
    controller->setAllowRestart(*allow);
  else if (controller->allowRestart.get())
    // Allowed on an earlier run: say now whether it can work, as the settings page would.
    controller->checkRestartAutomation();
  // The components as the Meeting Apps page would show them, and each operation's text.
  auto printComponents = [weak = std::weak_ptr<HostController>(controller)] {
    if (auto self = weak.lock())
      std::cout << componentStateText(self->microphoneInstalled.get(),
                                      self->microphoneOutdated.get(), self->cameraInstalled.get(),
                                      self->cameraPending.get())
                << "\n"
                << std::flush;
  };
  printComponents();
  if (const auto message = controller->deviceMessage.get())
    std::cout << *message << "\n" << std::flush;
  subscriptions.push_back(
      controller->deviceMessage.observe([](const std::optional<std::string>& text) {
        if (text)
          std::cout << *text << "\n" << std::flush;
      }));
  subscriptions.push_back(
      controller->microphoneInstalled.observe([printComponents](bool) { printComponents(); }));
  subscriptions.push_back(
      controller->microphoneOutdated.observe([printComponents](bool) { printComponents(); }));
  subscriptions.push_back(
      controller->cameraInstalled.observe([printComponents](bool) { printComponents(); }));
  subscriptions.push_back(controller->cameraPending.observe(
      [printComponents](CameraExtensionPending) { printComponents(); }));
  subscriptions.push_back(paired.trustProblem.observe([](const std::optional<std::string>& text) {
    if (text)
      std::cout << *text << "\n" << std::flush;
  }));
  subscriptions.push_back(
      paired.lastPairedDeviceName.observe([](const std::optional<std::string>& name) {
        if (name)
          std::cout << "Paired with " << *name << "\n" << std::flush;
      }));
  subscriptions.push_back(
      controller->activeSession.observe([](const std::optional<ActiveSessionSummary>& active) {
        if (active)
          std::cout << "Connected: " << active->deviceName << "\n" << std::flush;
        else
          std::cout << "No device connected\n" << std::flush;
      }));

  auto printCountdown = [&paired, main] {
    if (auto expires = paired.invitationExpiresAt.get()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::seconds>(*expires - main->clock().wallNow());
      std::cout << "The code expires in " << minutesAndSeconds(left.count()) << "\n" << std::flush;
    }
  };
  TimerHandle countdown;
  if (!windowsShowPairing)
    subscriptions.push_back(
        paired.invitation.observe([&](const std::optional<PairingInvitation>& invitation) {
          if (!invitation) {
            countdown.cancel();
            return;
          }
          std::cout << "\nPair a device with this code:\n\n    " << invitation->manualCode()
                    << "\n\nor scan this link:\n\n"
                    << terminalQRCode(invitation->url()) << "\n"
                    << invitation->url() << "\n\n"
                    << "  tamberlyn-device pair --code " << invitation->manualCode() << " --port "
                    << portText << "\n"
                    << std::flush;
          countdown = main->every(countdownInterval, countdownInterval, std::chrono::seconds(1),
                                  printCountdown);
        }));

  // The camera's state as the preview window would show it, printed when it changes.
  bool cameraLive = false;
  TimerHandle cameraStatus =
      main->every(cameraPreviewInterval, cameraPreviewInterval, std::chrono::milliseconds(50),
                  [&cameraLive, &preview] {
                    const bool live = preview->renderer().isLive();
                    if (live == cameraLive)
                      return;
                    cameraLive = live;
                    std::cout << (live ? cameraLiveText : cameraNoSignalText) << "\n" << std::flush;
                  });

  // While nothing is paired, keep an invitation open: the host is useless without one.
  auto openPairingWhenAlone = [&paired] {
    if (paired.trustedDevices.get().empty() && !paired.invitation.get() &&
        !paired.trustProblem.get())
      paired.startPairing();
  };
  TimerHandle alone;
  if (!windowsShowPairing) {
    openPairingWhenAlone();
    if (paired.invitation.get())
      printCountdown();
    alone = main->every(std::chrono::seconds(3), std::chrono::seconds(3),
                        std::chrono::milliseconds(100), openPairingWhenAlone);
  }

  // Quit as the app does: goodbyes to every device, bounded, then leave the loop.
  bool quitting = false;
  *quit = [&] {
    if (quitting)
      return;
    quitting = true;
    std::cout << "Quitting\n" << std::flush;
    alone.cancel();
    countdown.cancel();
    cameraStatus.cancel();
    controller->applicationWillTerminate([quit = loop.quit] { quit(); });
  };
  std::shared_ptr<void> windows;
  if (options.attachWindows)
    windows = options.attachWindows(HostParts{controller, preview, microphoneMonitor, journal,
                                              [quit] { (*quit)(); }, activity, updater,
                                              desktop.kind, desktop.desktop.permissions});
  loop.run([&] { (*quit)(); });
  windows.reset();
  *quit = [] {};
  subscriptions.clear();
  controller.reset();
  // The controller's end posts its listener's stop to the network queue, which drops what is
  // still queued when it goes: a handshake still running would keep its socket and state until
  // the process is gone. A queue that has not answered within a second is not waited for.
  {
    auto flushed = std::make_shared<std::promise<void>>();
    auto done = flushed->get_future();
    networkQueue.post([flushed] { flushed->set_value(); });
    done.wait_for(std::chrono::seconds(1));
  }
  // The encoders opened ahead for the next device go before the process does.
  if (desktop.screen.encoders)
    desktop.screen.encoders->close();
  return 0;
}

} // namespace tamberlyn
