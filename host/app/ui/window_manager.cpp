#include "host/app/ui/window_manager.h"

#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "kit/runtime/log.h"

#include <QQmlComponent>

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("app");
  return instance;
}
} // namespace

WindowManager::WindowManager(QQmlEngine& engine, HostModel& host, NavigationModel& navigation,
                             QObject* parent)
    : QObject(parent), engine_(engine), host_(host), navigation_(navigation) {}

WindowManager::~WindowManager() {
  delete main_.data();
  delete camera_.data();
  for (auto& window : previewWindows_)
    delete window.data();
}

QQuickWindow* WindowManager::make(const QString& file) {
  QQmlComponent component(&engine_, QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/") + file);
  if (component.isError()) {
    // Qt 6.4 cannot take initial properties on a component that failed to load.
    log().error("cannot load the window {}: {}", logPublic(file.toStdString()),
                logPublic(component.errorString().toStdString()));
    return nullptr;
  }
  QObject* object = component.createWithInitialProperties(
      {{QStringLiteral("host"), QVariant::fromValue(&host_)},
       {QStringLiteral("nav"), QVariant::fromValue(&navigation_)},
       {QStringLiteral("shell"), QVariant::fromValue(this)}});
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    log().error("cannot make the window {}: {}", logPublic(file.toStdString()),
                logPublic(component.errorString().toStdString()));
    delete object;
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  return window;
}

QQuickWindow* WindowManager::window(const QString& id) const {
  if (id == QLatin1String("main"))
    return main_.data();
  if (id == QLatin1String("camera"))
    return camera_.data();
  return nullptr;
}

QQuickWindow* WindowManager::open(const QString& id) {
  QPointer<QQuickWindow>* slot = nullptr;
  QString file;
  if (id == QLatin1String("main")) {
    slot = &main_;
    file = QStringLiteral("MainWindow.qml");
  } else if (id == QLatin1String("camera")) {
    slot = &camera_;
    file = QStringLiteral("CameraWindow.qml");
  } else {
    return nullptr;
  }
  if (!*slot)
    *slot = make(file);
  QQuickWindow* window = slot->data();
  if (!window)
    return nullptr;
  window->show();
  window->raise();
  window->requestActivate();
  Q_EMIT windowOpened(id);
  return window;
}

void WindowManager::openSettings() {
  navigation_.openSettings();
  open(QStringLiteral("main"));
}

QQuickWindow* WindowManager::showMenuPreview() {
  QQuickWindow* window = make(QStringLiteral("MenuPreviewWindow.qml"));
  if (!window)
    return nullptr;
  window->setTitle(QStringLiteral("Tamberlyn — Menu"));
  window->setFlag(Qt::WindowStaysOnTopHint);
  window->setPosition(80, 120);
  window->show();
  window->raise();
  window->requestActivate();
  previewWindows_.emplace_back(window);
  return window;
}

int WindowManager::closeMainWindows() {
  if (!main_)
    return 0;
  main_->close();
  return 1;
}

} // namespace tamberlyn
