#include "host/app/qt_start.h"

#include "host/core/roles.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>
#include <cstdlib>
#include <string>
#include <vector>

namespace tamberlyn {

QtStartArguments prepareQtStart(const AppLoopChoice& choice) {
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
  if (argv.empty()) {
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
  }
  static int argc = static_cast<int>(arguments.size());
  return {argc, argv.data()};
}

} // namespace tamberlyn
