/*
 * Runs the installer window, or prints its guidance to standard output when no display answers or
 * the QML fails to load. runInstallerRole gathers the running bundle and the Applications folders,
 * then gives InstallerModel a set of actions through which the window reaches the desktop, the
 * installed copy and the loop's quit. raiseRunningCopy and processRunsFrom work together so that
 * only an instance running from the wanted bundle counts as the installed copy.
 */
#include "host/app/installer_app.h"

#include "host/app/app_loop.h"
#include "host/app/qt_start.h"
#include "host/app/single_instance.h"
#include "host/app/ui/installer_model.h"
#include "host/core/installed_copy.h"
#include "host/core/relaunch.h"
#include "host/core/roles.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/linux/detached_process.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

const Log& log() {
  static const Log instance("installer");
  return instance;
}

constexpr const char* xdgOpen = "/usr/bin/xdg-open";

// The opener runs detached, so a failure to start it is only logged and the caller learns nothing
// of it.
void openWithDesktop(const fs::path& path) {
  const auto started = startDetached(xdgOpen, {xdgOpen, path.string()}, std::nullopt);
  if (!started.pid)
    log().error("cannot open the folder: {}", logPublic(started.error));
}

// The file manager's own "show this item"; without one, its folder.
void revealInFileManager(const fs::path& item) {
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                             QStringLiteral("/org/freedesktop/FileManager1"),
                                             QStringLiteral("org.freedesktop.FileManager1"),
                                             QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(item.string())).toString()}
       << QString();
  // Blocks the calling thread for up to 3000 ms. An error reply, which is also what a timeout or
  // an absent file manager gives, leads to the parent folder being opened instead.
  const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() != QDBusMessage::ReplyMessage)
    openWithDesktop(item.parent_path());
}

// The result is the error text, so an empty optional means the copy was started.
std::optional<std::string> startCopy(const fs::path& bundle) {
  // The installed copy's program has the same name as this one's.
  const fs::path program = bundle / mainExecutablePath().filename();
  const auto started = startDetached(program.string(), {program.string()}, std::nullopt);
  if (started.pid) {
    log().notice("started the installed copy");
    return std::nullopt;
  }
  return started.error;
}

} // namespace

// Compares folders, not file names: a process whose executable is /opt/app/host matches the bundle
// /opt/app. A process that has ended, or whose exe link may not be read, gives false.
bool processRunsFrom(pid_t pid, const fs::path& bundle) {
  std::error_code error;
  const fs::path executable =
      fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error)
    return false;
  const fs::path folder = fs::canonical(executable.parent_path(), error);
  if (error)
    return false;
  // canonical needs an existing path, so a bundle that has been removed gives an error here and
  // counts as no match.
  const fs::path wanted = fs::canonical(bundle, error);
  return !error && folder == wanted;
}

bool raiseRunningCopy(const fs::path& bundle) {
  const auto folder = SingleInstance::defaultFolder();
  return folder && SingleInstance::showIfWanted(*folder, [&bundle](int pid) {
           return processRunsFrom(static_cast<pid_t>(pid), bundle);
         });
}

void printInstallerInstructions(std::ostream& out, const fs::path& running,
                                const std::vector<fs::path>& folders) {
  // The pair's second part goes into the instruction text, its first is the path printed on the
  // last line.
  const auto newer = newerInstalledCopy(running, folders);
  out << InstallerText::title << "\n"
      << InstallerText::instructions(newer ? std::optional(newer->second) : std::nullopt) << "\n";
  out << "This copy: " << running.string() << "\n";
  out << "Install folders: ";
  for (std::size_t i = 0; i < folders.size(); ++i)
    out << (i ? ", " : "") << folders[i].string();
  out << "\n";
  if (const auto installed = installedCopy(running, folders))
    out << "Installed copy of this build: " << installed->string() << "\n";
  if (newer)
    out << "Newer installed copy: " << newer->first.string() << "\n";
}

int runInstallerRole() {
  const fs::path running = mainBundlePath();
  const auto folders = applicationsFolders();
  const auto choice = chooseAppLoop(processArguments(), systemDisplayProbes());
  if (choice.loop != AppLoop::qt) {
    printInstallerInstructions(std::cout, running, folders);
    return 0;
  }
  // QGuiApplication keeps references to argc and argv, so `start` is declared before it and has to
  // live as long as it does.
  auto start = prepareQtStart(choice);
  QGuiApplication app(start.argc, start.argv);

  InstallerActions actions;
  actions.openFolder = openWithDesktop;
  actions.revealItem = revealInFileManager;
  actions.raiseRunning = raiseRunningCopy;
  actions.start = startCopy;
  actions.quit = [] { QCoreApplication::quit(); };
  actions.folderQueue =
      std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.installer.folders");
  // Declared before the engine so that it is destroyed after it: the QML objects hold a plain
  // pointer to this model.
  InstallerModel model(running, folders, std::move(actions));
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // Initial properties reach only root objects created afterwards, so this has to come before
  // load.
  engine.setInitialProperties({{QStringLiteral("installer"), QVariant::fromValue(&model)}});
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/InstallerWindow.qml")));
  // load returns nothing, so an empty root list is how a failure shows. The exit status is then 1,
  // while a start without a display ends with 0.
  if (engine.rootObjects().isEmpty()) {
    printInstallerInstructions(std::cout, running, folders);
    return 1;
  }
  log().notice("showing the installer window");
  return QGuiApplication::exec();
}

} // namespace tamberlyn
