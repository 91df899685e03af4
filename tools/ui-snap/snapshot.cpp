/*
 * Renders one QML file to an image, reporting failure through the result's error text. The scheme
 * and clock are set on process-wide singletons before the view exists, so they stay in force after
 * a render until the next one replaces them. The view is then configured, loaded, shown,
 * optionally prepared by the caller and grabbed.
 */
#include "tools/ui-snap/snapshot.h"

#include "design/qt/appearance_controller.h"
#include "design/qt/brand_items.h"
#include "design/qt/desktop_settings.h"
#include "design/qt/tamb_theme.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

// A static plugin needs this reference to be linked in and registered; the macro belongs outside
// any namespace.
Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)

namespace tamberlyn::uisnap {

void prepareEngine(QQmlEngine& engine) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  design::installDesignImageProviders(engine);
  design::TambType::loadFonts();
}

bool applySnapshotState(const QString& scheme, const QDateTime& time) {
  // An unknown scheme returns before any shared state is touched.
  if (scheme != QStringLiteral("ice") && scheme != QStringLiteral("midnight"))
    return false;
  // Static, so the address handed to the controller stays valid after this function returns.
  static design::NoDesktopSettings quiet;
  auto& appearance = design::AppearanceController::instance();
  appearance.setDesktopSettings(&quiet);
  appearance.setReduceMotionOverride(true);
  appearance.apply(scheme);
  design::GreetingClock::instance().setFixedTime(time);
  return true;
}

Snapshot render(const SnapshotOptions& options) {
  Snapshot shot;
  if (!applySnapshotState(options.scheme, options.time)) {
    shot.error = QStringLiteral("unknown scheme \"%1\" (ice or midnight)").arg(options.scheme);
    return shot;
  }
  // A shared engine is used as it comes, so the caller must have prepared it; only the view's own
  // engine is prepared here.
  if (options.engine) {
    shot.view = std::make_unique<QQuickView>(options.engine, nullptr);
  } else {
    shot.view = std::make_unique<QQuickView>();
    prepareEngine(*shot.view->engine());
  }
  shot.view->setResizeMode(QQuickView::SizeRootObjectToView);
  shot.view->resize(options.size);
  shot.view->setColor(Qt::black);
  // Must precede setSource, which creates the root object and gives it these values.
  if (!options.initialProperties.isEmpty())
    shot.view->setInitialProperties(options.initialProperties);
  shot.view->setSource(QUrl::fromLocalFile(options.file));
  if (shot.view->status() != QQuickView::Ready || !shot.view->rootObject()) {
    for (const auto& error : shot.view->errors())
      shot.error += error.toString() + QLatin1Char('\n');
    // Keeps the error non-empty even when the view reports none, since callers read an empty error
    // as success.
    if (shot.error.isEmpty())
      shot.error = QStringLiteral("cannot load %1").arg(options.file);
    return shot;
  }
  shot.view->show();
  if (options.prepare) {
    options.prepare(*shot.view);
    // The host's changes reach the views as queued signals.
    QCoreApplication::processEvents();
  }
  shot.image = shot.view->grabWindow();
  if (shot.image.isNull())
    shot.error = QStringLiteral("the window could not be drawn");
  return shot;
}

} // namespace tamberlyn::uisnap
