#include "host/app/qt_host_app.h"

#include "design/qt/appearance_controller.h"
#include "host/app/qt_main_queue.h"
#include "host/app/termination_signals.h"
#include "host/core/roles.h"
#include "kit/runtime/log.h"

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdlib>
#include <vector>

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("entry");
  return instance;
}
} // namespace

int runHostOnQtLoop(const HeadlessHostOptions& options, const AppLoopChoice& choice) {
  if (choice.qtPlatform)
    ::setenv("QT_QPA_PLATFORM", choice.qtPlatform->c_str(), 1);
  // The windows draw with Qt Quick's software renderer unless told otherwise: the design needs
  // nothing more, every machine draws the same pixels the tests check, and X servers without a
  // GPU (Xvfb) would show OpenGL windows black.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  // Qt keeps pointers into argv for the application's life.
  static std::vector<std::string> arguments = processArguments();
  static std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  static int argc = static_cast<int>(arguments.size());
  QApplication app(argc, argv.data());
  // The host outlives its windows: only Quit ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  log().notice("host app running on Qt's loop ({})",
               logPublic(QApplication::platformName().toStdString()));

  // The saved appearance applies before any window shows; the windows read the same store.
  HeadlessHostOptions withSettings = options;
  if (!withSettings.settings)
    withSettings.settings = openHostSettings();
  auto& appearance = design::AppearanceController::instance();
  appearance.setSettings(withSettings.settings);
  appearance.apply(appearance.saved());

  QtMainQueue queue;
  std::function<void()> terminate;
  TerminationSignals termination([&terminate](int) {
    if (terminate)
      terminate();
  });
  HostLoop loop;
  loop.main = std::shared_ptr<Executor>(&queue, [](Executor*) {});
  loop.quit = [&queue] { queue.quit(); };
  loop.run = [&queue, &terminate](std::function<void()> onTerminate) {
    terminate = std::move(onTerminate);
    queue.run();
    terminate = nullptr;
  };
  const int status = runHost(loop, withSettings);
  appearance.setSettings(nullptr);
  return status;
}

} // namespace tamberlyn
