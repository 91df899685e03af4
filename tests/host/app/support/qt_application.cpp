#include "tests/host/app/support/qt_application.h"

#include "tools/ui-snap/qml_warnings.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdlib>
#include <gtest/gtest.h>

// Qt and fontconfig keep caches for the life of the process that the leak checker would report;
// nothing of ours is suppressed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\n";
}

namespace tamberlyn::testing {

QGuiApplication& qtApplication() {
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    static int argc = 1;
    static char name[] = "tamberlyn-tests";
    static char* argv[] = {name, nullptr};
    // A QML warning fails the test that is running: a page that throws inside a Loader, or a
    // binding that reads a name that is not there, otherwise only prints a line.
    static uisnap::QmlWarningWatch qmlWarnings(
        [](const QString& warning) { ADD_FAILURE() << "QML warning: " << warning.toStdString(); });
    // Kept for the whole program: Qt allows one application object per process.
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

} // namespace tamberlyn::testing
