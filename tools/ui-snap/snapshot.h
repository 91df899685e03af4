#pragma once
// Draws a QML file of the design system without a screen: a scheme, a size and a fixed clock,
// the software renderer, and the window's picture. `ui-snap` and the tests share it.
#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

class QQuickView;
class QQmlEngine;

namespace tamberlyn::uisnap {

struct SnapshotOptions {
  QString file;
  QString scheme = QStringLiteral("ice"); // "ice" or "midnight"
  QSize size{980, 700};
  // The clock the greeting reads; the snapshot's fixed time.
  QDateTime time;
  // Handed to the file's root before it loads (the scripted host's models, for the app's views).
  QVariantMap initialProperties;
  // Runs on the loaded view before it is drawn (a walk to one page of the onboarding).
  std::function<void(QQuickView&)> prepare;
  // An engine made ready with prepareEngine, shared by several pictures so each file is compiled
  // once; it must outlive the snapshot's view. Null: the view makes an engine of its own.
  QQmlEngine* engine = nullptr;
};

struct Snapshot {
  std::unique_ptr<QQuickView> view;
  QImage image;
  QString error; // empty when the file loaded and drew
};

// Makes the engine find the design module compiled into this program.
void prepareEngine(QQmlEngine& engine);

// Applies the scheme and the clock, loads the file into a view of `size` and grabs it. Needs a
// QGuiApplication; animations are off so the picture is the settled state.
Snapshot render(const SnapshotOptions& options);

// Applies the scheme ("ice", "midnight"; anything else is an error) and the clock without a
// portal, so pictures do not depend on the desktop.
bool applySnapshotState(const QString& scheme, const QDateTime& time);

} // namespace tamberlyn::uisnap
