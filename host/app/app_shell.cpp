#include "host/app/app_shell.h"
#include "host/app/menu_bar_icon.h"

#include "design/qt/brand.h"
#include "design/qt/brand_items.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "host/app/ui/window_manager.h"
#include "kit/runtime/log.h"
#include "platform/linux/xdg_autostart_login_item.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <fstream>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("login-access");
  return instance;
}

const Log& trayLog() {
  static const Log instance("tray");
  return instance;
}

} // namespace

QIcon appIcon() {
  // The window icon the appearance chose, once it is set; else the light artwork.
  if (const QIcon chosen = QGuiApplication::windowIcon(); !chosen.isNull())
    return chosen;
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128})
    icon.addPixmap(QPixmap::fromImage(design::renderAppIcon(size, false)));
  return icon;
}

AppShell::AppShell(HostFacade& host, AppShellOptions options)
    : host_(host), options_(std::move(options)) {
  engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The pairing panel's QR code comes from the design's image provider.
  design::installDesignImageProviders(engine_);
  hostModel_ = new HostModel(host_, options_.settings, options_.quit, this);
  navigationModel_ = new NavigationModel(HostNavigation::shared(), hostModel_, this);
  windows_ = new WindowManager(engine_, *hostModel_, *navigationModel_, this);
  trayWait_.setInterval(trayPollMilliseconds);
  connect(&trayWait_, &QTimer::timeout, this, &AppShell::waitForTray);
}

AppShell::~AppShell() {
  closer_.reset();
  delete panel_.data();
  // The menu's actions go while the menu is whole: removing one frees the item the desktop's
  // tray menu made for it, which the menu's own end (its actions deleted as mere children)
  // would leave behind.
  if (trayMenu_)
    trayMenu_->clear();
  tray_.reset();
}

void AppShell::launch() {
  windows_->open(QStringLiteral("main"));
  const bool trayNow = options_.trayAvailable && options_.trayAvailable();
  if (trayNow)
    makeTrayIcon();
  else
    trayWait_.start();
  // Without a tray a closed window comes back from the app launcher.
  if (!trayNow)
    writeLauncherEntry();
  // Opened at login the app stays in the tray; without one the window is the only way in.
  if (launchedAtLogin(options_.launch) && trayNow) {
    log().notice("opened at login: staying in the menu bar");
    closer_ = closeMainWindows(MainWindowCloser{
        [this] { return windows_->closeMainWindows(); },
        [this](Duration delay, std::function<void()> task) {
          QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), this,
                             std::move(task));
        }});
  }
  if (options_.designPreview)
    windows_->showMenuPreview();
}

void AppShell::showMainWindow() { windows_->open(QStringLiteral("main")); }

void AppShell::waitForTray() {
  trayWaited_ += trayPollMilliseconds;
  if (options_.trayAvailable && options_.trayAvailable()) {
    trayWait_.stop();
    makeTrayIcon();
    return;
  }
  if (trayWaited_ >= trayWaitMilliseconds)
    trayWait_.stop();
}

void AppShell::makeTrayIcon() {
  if (tray_)
    return;
  tray_ = std::make_unique<QSystemTrayIcon>(menuBarIcon());
  tray_->setToolTip(QStringLiteral("Tamberlyn"));
  trayMenu_ = std::make_unique<QMenu>();
  trayMenu_->addAction(QStringLiteral("Open Tamberlyn"), this, [this] { showMainWindow(); });
  trayMenu_->addAction(QStringLiteral("Settings…"), this, [this] { windows_->openSettings(); });
  trayMenu_->addAction(QStringLiteral("Device Camera"), this,
                       [this] { windows_->open(QStringLiteral("camera")); });
  trayMenu_->addSeparator();
  trayMenu_->addAction(QStringLiteral("Quit Tamberlyn"), this, [this] { hostModel_->quit(); });
  tray_->setContextMenu(trayMenu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
              return;
            const QRect place = tray_->geometry();
            togglePanel(place.isValid() ? place.bottomLeft() : QCursor::pos());
          });
  tray_->show();
}

QQuickWindow* AppShell::panel() const { return panel_.data(); }

void AppShell::togglePanel(QPoint near) {
  if (panel_ && panel_->isVisible()) {
    panel_->hide();
    return;
  }
  if (!panel_) {
    QQmlComponent component(&engine_, QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/TrayPanelWindow.qml"));
    if (component.isError())
      return;
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(hostModel_)},
         {QStringLiteral("nav"), QVariant::fromValue(navigationModel_)},
         {QStringLiteral("shell"), QVariant::fromValue(windows_)}});
    panel_ = qobject_cast<QQuickWindow*>(object);
    if (!panel_) {
      delete object;
      return;
    }
    QQmlEngine::setObjectOwnership(panel_, QQmlEngine::CppOwnership);
  }
  // Kept on the screen that holds `near`; on Wayland the compositor places it.
  if (QScreen* screen = QGuiApplication::screenAt(near) ? QGuiApplication::screenAt(near)
                                                        : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const int x = std::clamp(near.x() - panel_->width() / 2, area.left(),
                             std::max(area.left(), area.right() - panel_->width()));
    const int y = std::clamp(near.y(), area.top(),
                             std::max(area.top(), area.bottom() - panel_->height()));
    panel_->setPosition(x, y);
  }
  // Its first picture on screen says the desktop took the window (on Wayland, once the
  // compositor has placed it).
  QObject::connect(
      panel_, &QQuickWindow::frameSwapped, this,
      [] { trayLog().info("tray panel shown"); }, Qt::SingleShotConnection);
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
}

void AppShell::writeLauncherEntry() {
  if (!options_.launcherEntry)
    return;
  const auto text = XdgAutostartLoginItem::entryText(options_.executable, {}, options_.icon);
  if (!text)
    return;
  std::error_code error;
  std::filesystem::create_directories(options_.launcherEntry->parent_path(), error);
  const auto temporary = options_.launcherEntry->string() + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << *text;
    if (!file)
      return;
  }
  std::filesystem::rename(temporary, *options_.launcherEntry, error);
}

} // namespace tamberlyn
