// Runs the design module's Qt Quick tests offscreen with the software renderer, against the
// module compiled into this program. A QML warning or error during the run fails it.
#include "design/qt/ui_queue.h"
#include "kit/runtime/sim_scheduler.h"
#include "tools/ui-snap/qml_warnings.h"
#include "tools/ui-snap/snapshot.h"

#include <QDateTime>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQuickTest/quicktest.h>
#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\n";
}

// `testClock` in the tests: the design's timelines (the splash's) on a clock a test moves, from
// take() to release(), so a test waits on the timeline's own moments instead of on Qt's clock.
class TestClock : public QObject {
  Q_OBJECT
public:
  Q_INVOKABLE void take() { tamberlyn::design::setUiQueue(queue_); }
  Q_INVOKABLE void release() { tamberlyn::design::setUiQueue(nullptr); }
  Q_INVOKABLE void advance(int milliseconds) {
    sim_.advance(std::chrono::milliseconds(milliseconds));
  }

private:
  tamberlyn::SimScheduler sim_;
  std::shared_ptr<tamberlyn::Executor> queue_ = sim_.makeQueue("ui");
};

class Setup : public QObject {
  Q_OBJECT
public:
  Setup() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

  // The QML warnings seen in the whole run: the engine's own reports, and console.warn and
  // console.error where the test logger leaves the message handler to the watch.
  QStringList qmlWarnings() const {
    return engineWarnings_ + (watch_ ? watch_->warnings() : QStringList());
  }

public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Installed once the test logger has put in its own handler, which still prints each line.
    if (!watch_)
      watch_ = std::make_unique<tamberlyn::uisnap::QmlWarningWatch>();
    // The test logger may take the message handler after this; the engine's errors reach here
    // whatever handler prints them.
    connect(engine, &QQmlEngine::warnings, this, [this](const QList<QQmlError>& errors) {
      for (const auto& error : errors)
        if (error.messageType() != QtDebugMsg && error.messageType() != QtInfoMsg)
          engineWarnings_.append(error.toString());
    });
    tamberlyn::uisnap::prepareEngine(*engine);
    engine->rootContext()->setContextProperty(QStringLiteral("testClock"), &clock_);
    // Ice, no portal, no animations, the clock at 09:41.
    tamberlyn::uisnap::applySnapshotState(QStringLiteral("ice"),
                                          QDateTime(QDate(2026, 6, 15), QTime(9, 41)));
  }

private:
  TestClock clock_;
  QStringList engineWarnings_;
  std::unique_ptr<tamberlyn::uisnap::QmlWarningWatch> watch_;
};

int main(int argc, char** argv) {
  QTEST_SET_MAIN_SOURCE_PATH
  Setup setup;
  const int failed = quick_test_main_with_setup(argc, argv, "design", nullptr, &setup);
  const QStringList warnings = setup.qmlWarnings();
  for (const QString& warning : warnings)
    std::fprintf(stderr, "FAIL: QML warning: %s\n", qPrintable(warning));
  return failed != 0 ? failed : warnings.isEmpty() ? 0 : 1;
}

#include "quick_test_main.moc"
