#include "host/app/qt_host_app.h"

#include "design/qt/appearance_controller.h"
#include "design/qt/brand.h"
#include "design/qt/ui_queue.h"
#include "host/app/app_shell.h"
#include "host/app/qt_main_queue.h"
#include "host/app/qt_start.h"
#include "host/app/shell/controller_host_facade.h"
#include "host/app/single_instance.h"
#include "host/app/termination_signals.h"
#include "host/core/bundle_info.h"
#include "host/core/relaunch.h"
#include "host/core/roles.h"
#include "host/updater/self_updater.h"
#include "kit/runtime/log.h"
#include "platform/linux/logind_session_start.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "platform/paths.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QtQml/qqmlextensionplugin.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <cstdlib>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("entry");
  return instance;
}

constexpr const char* desktopFileName = "com.vellacourt.tamberlyn.host";

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
std::filesystem::path userDataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return data;
  return Paths::current().home() / ".local" / "share";
}

// Whether a tray takes icons now: a StatusNotifier watcher on the session bus (KDE, or GNOME with
// an AppIndicator extension), or an XEmbed tray on X11. Qt 6.4 looks for the watcher once per
// process and keeps the answer, so it is asked only once one of them is there; at login the
// app may start before the desktop's panel.
bool trayExists() {
  bool found = false;
  if (auto bus = QDBusConnection::sessionBus(); bus.isConnected() && bus.interface())
    found = bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"));
  if (!found && QGuiApplication::platformName() == QLatin1String("xcb")) {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
      Display* display = x11->display();
      const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
      const Atom selection = XInternAtom(display, name.c_str(), False);
      found = XGetSelectionOwner(display, selection) != None;
    }
  }
  return found && QSystemTrayIcon::isSystemTrayAvailable();
}

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), wanted) !=
         arguments.end();
}
} // namespace

int runHostOnQtLoop(const HeadlessHostOptions& options, const AppLoopChoice& choice) {
  auto start = prepareQtStart(choice);
  QApplication app(start.argc, start.argv);
  // The host outlives its windows: only Quit ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setDesktopFileName(QString::fromLatin1(desktopFileName));
  log().notice("host app running on Qt's loop ({})",
               logPublic(QApplication::platformName().toStdString()));

  // One app per user, taken before the host makes anything; a second start shows the first
  // one's window and ends.
  std::unique_ptr<SingleInstance> instance;
  AppShell* shell = nullptr;
  if (const auto folder = SingleInstance::defaultFolder()) {
    std::string problem;
    const auto outcome = SingleInstance::claim(
        *folder,
        [&shell] {
          if (shell)
            shell->showMainWindow();
        },
        instance, problem);
    if (outcome == SingleInstance::Outcome::askedOther) {
      log().notice("the app runs already; asked it to show its window");
      return 0;
    }
    if (outcome == SingleInstance::Outcome::failed)
      log().error("cannot make sure the app runs once: {}", logPublic(problem));
  }

  // The saved appearance applies before any window shows; the windows read the same store.
  HeadlessHostOptions withSettings = options;
  if (!withSettings.settings)
    withSettings.settings = openHostSettings();
  auto& appearance = design::AppearanceController::instance();
  appearance.setSettings(withSettings.settings);
  appearance.apply(appearance.saved());
  // The window icon follows the appearance: now, and whenever the settings pick another.
  const auto followAppearance = [&appearance] {
    design::setDockIcon(design::appearanceFromRawValue(appearance.applied().toStdString())
                            .value_or(design::TambAppearance::system));
  };
  followAppearance();
  const auto iconFollower = QObject::connect(
      &appearance, &design::AppearanceController::appliedChanged, followAppearance);

  LaunchFacts launch;
  launch.openedAtLoginArgument =
      hasArgument(processArguments(), XdgAutostartLoginItem::openedAtLoginArgument);
  launch.sessionStart = loginSessionStart();
  launch.processStart = processStartTime();

  withSettings.attachWindows = [&](const HostParts& parts) -> std::shared_ptr<void> {
    struct Windows {
      std::unique_ptr<ControllerHostFacade> facade;
      std::unique_ptr<AppShell> shell;
    };
    auto windows = std::make_shared<Windows>();
    windows->facade = std::make_unique<ControllerHostFacade>(
        parts.controller, parts.preview, parts.microphoneMonitor, parts.journal);
    windows->facade->setActivityModel(parts.activity);
    using Service = PrivacyPermissions::Service;
    windows->facade->setDesktopAccess(
        desktopAccess(parts.desktopKind,
                      parts.permissions && parts.permissions->available(Service::screenCapture),
                      parts.permissions && parts.permissions->available(Service::accessibility)));
    // The About page's row follows the host's self-updater.
    windows->facade->setUpdater(std::dynamic_pointer_cast<SelfUpdater>(parts.updater),
                                design::uiQueue());
    AppShellOptions shellOptions;
    shellOptions.quit = parts.quit;
    shellOptions.settings = withSettings.settings;
    shellOptions.launch = launch;
    shellOptions.designPreview = hasArgument(processArguments(), "--design-preview");
    shellOptions.trayAvailable = [] { return trayExists(); };
    shellOptions.launcherEntry =
        userDataFolder() / "applications" / (std::string(desktopFileName) + ".desktop");
    shellOptions.executable = mainExecutablePath();
    windows->shell = std::make_unique<AppShell>(*windows->facade, std::move(shellOptions));
    shell = windows->shell.get();
    shell->launch();
    // The shell goes before the facade it reads, and the other start's requests stop reaching it.
    return std::shared_ptr<void>(new int(0), [&shell, windows](int* token) mutable {
      shell = nullptr;
      windows->shell.reset();
      windows->facade.reset();
      delete token;
    });
  };

  QtMainQueue queue;
  std::function<void()> terminate;
  TerminationSignals termination([&terminate](int) {
    if (terminate)
      terminate();
  });
  HostLoop loop;
  loop.main = std::shared_ptr<Executor>(&queue, [](Executor*) {});
  // The design's timelines (the splash) run on the app's main queue, as every view does.
  design::setUiQueue(loop.main);
  loop.quit = [&queue] { queue.quit(); };
  loop.run = [&queue, &terminate](std::function<void()> onTerminate) {
    terminate = std::move(onTerminate);
    queue.run();
    terminate = nullptr;
  };
  const int status = runHost(loop, withSettings);
  design::setUiQueue(nullptr);
  QObject::disconnect(iconFollower);
  appearance.setSettings(nullptr);
  return status;
}

} // namespace tamberlyn
