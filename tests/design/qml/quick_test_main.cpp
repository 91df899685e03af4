// Runs the design module's Qt Quick tests offscreen with the software renderer, against the
// module compiled into this program.
#include "tools/ui-snap/snapshot.h"

#include <QDateTime>
#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQuickTest/quicktest.h>
#include <cstdlib>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\n";
}

class Setup : public QObject {
  Q_OBJECT
public:
  Setup() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) {
    tamberlyn::uisnap::prepareEngine(*engine);
    // Ice, no portal, no animations, the clock at 09:41.
    tamberlyn::uisnap::applySnapshotState(QStringLiteral("ice"),
                                          QDateTime(QDate(2026, 6, 15), QTime(9, 41)));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(design, Setup)

#include "quick_test_main.moc"
