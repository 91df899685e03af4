#include "tests/host/app/support/qt_application.h"

#include "tools/ui-snap/qml_warnings.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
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

::testing::AssertionResult waitUntil(std::string_view awaited,
                                     const std::function<bool()>& condition, int deadlineMs) {
  const QDeadlineTimer deadline(deadlineMs);
  // Wakes the wait below at least this often, so a condition that changes without an event of
  // its own (work on another thread, a clock) is still seen soon.
  QTimer tick;
  tick.start(10);
  while (!condition()) {
    if (deadline.hasExpired())
      return ::testing::AssertionFailure()
             << "waited " << deadlineMs << " ms for " << awaited << ", in vain";
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Objects a view let go of with deleteLater() go as they would in the running app.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return ::testing::AssertionSuccess();
}

} // namespace tamberlyn::testing
