#include "host/app/ui/window_manager.h"

#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "kit/runtime/log.h"

#include <QQmlComponent>
#include <QScreen>
#include <algorithm>
#include <vector>

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("app");
  return instance;
}
// Qt Quick's own file chooser (used where no desktop portal answers) leaves its pop-up a child of
// the window it showed over, and Qt 6.4 cannot tear that pop-up down once it has been used: with
// the window or before it, its items reach for a parent already gone and the app crashes as it
// quits. That pop-up is let go of and left for the process's end, which comes next.
void deleteWindow(QQuickWindow* window) {
  if (!window)
    return;
  // Never freed, so that it still holds them when the process ends.
  static auto* keptUntilExit = new std::vector<QObject*>();
  for (QObject* child : window->children())
    if (child->inherits("QQuickFileDialogImpl")) {
      child->setParent(nullptr);
      keptUntilExit->push_back(child);
    }
  delete window;
}
} // namespace

QPoint placeBeside(const QRect& beside, const QSize& size, const QRect& available) {
  constexpr int gap = 12;
  const int top = std::clamp(beside.top(), available.top(),
                             std::max(available.top(), available.bottom() + 1 - size.height()));
  if (beside.right() + 1 + gap + size.width() <= available.right() + 1)
    return {beside.right() + 1 + gap, top};
  if (beside.left() - gap - size.width() >= available.left())
    return {beside.left() - gap - size.width(), top};
  return {available.left() + std::max(0, (available.width() - size.width()) / 2),
          available.top() + std::max(0, (available.height() - size.height()) / 2)};
}

WindowManager::WindowManager(QQmlEngine& engine, HostModel& host, NavigationModel& navigation,
                             QObject* parent)
    : QObject(parent), engine_(engine), host_(host), navigation_(navigation) {}

WindowManager::~WindowManager() {
  deleteWindow(main_.data());
  deleteWindow(camera_.data());
  for (auto& window : previewWindows_)
    deleteWindow(window.data());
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
  const bool made = !*slot;
  if (made)
    *slot = make(file);
  QQuickWindow* window = slot->data();
  if (!window)
    return nullptr;
  if (made) {
    rememberPlace(id, window);
    placeNew(id, window);
  } else if (!window->isVisible() && places_.contains(id)) {
    // A position of our own: the window manager keeps it instead of placing a new window.
    window->setPosition(places_.value(id));
  }
  window->show();
  window->raise();
  window->requestActivate();
  Q_EMIT windowOpened(id);
  return window;
}

void WindowManager::rememberPlace(const QString& id, QQuickWindow* window) {
  const auto keep = [this, id, window] {
    if (window->isVisible())
      places_.insert(id, window->position());
  };
  connect(window, &QWindow::xChanged, this, keep);
  connect(window, &QWindow::yChanged, this, keep);
}

void WindowManager::placeNew(const QString& id, QQuickWindow* window) {
  if (id != QLatin1String("camera") || !main_ || !main_->isVisible())
    return;
  QScreen* screen = main_->screen();
  if (!screen)
    return;
  const QRect mainFrame = main_->frameGeometry();
  const QMargins frame = main_->frameMargins();
  const QSize size = window->size().grownBy(frame);
  const QPoint place = placeBeside(mainFrame, size, screen->availableGeometry());
  window->setScreen(screen);
  window->setPosition(place + QPoint(frame.left(), frame.top()));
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
