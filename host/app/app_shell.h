#pragma once
// The app's shell around the host: the QML engine with the host's and the navigation's models,
// the windows, the tray icon with its panel (or, without a tray, the launcher entry that reopens a
// closed window), and the start-up decision to stay in the tray when opened at login.
#include "host/app/shell/host_facade.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/shell/launch_decision.h"
#include "platform/settings_store.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QSystemTrayIcon>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>

class QMenu;
class QQuickWindow;

namespace tamberlyn {

class HostModel;
class NavigationModel;
class WindowManager;

struct AppShellOptions {
  // The app's quit: goodbyes to every device, then the loop ends.
  std::function<void()> quit;
  std::shared_ptr<SettingsStore> settings;
  LaunchFacts launch;
  bool designPreview = false;
  // Whether a tray exists now; the tray of a session that is still starting may come later.
  std::function<bool()> trayAvailable;
  // Where the launcher entry for a tray-less desktop goes, and what it starts; none writes none.
  std::optional<std::filesystem::path> launcherEntry;
  std::filesystem::path executable;
  std::optional<std::filesystem::path> icon;
};

class AppShell : public QObject {
public:
  // How long a tray that is not there yet at login is waited for.
  static constexpr int trayWaitMilliseconds = 10'000;
  static constexpr int trayPollMilliseconds = 500;

  AppShell(HostFacade& host, AppShellOptions options);
  ~AppShell() override;

  // Opens the main window, then closes it again when the app was opened at login and a tray
  // holds its icon; adds the tray icon; opens the design aid's window when asked.
  void launch();
  // Another start of the app asked this one to show itself.
  void showMainWindow();

  WindowManager& windows() { return *windows_; }
  HostModel& hostModel() { return *hostModel_; }
  NavigationModel& navigationModel() { return *navigationModel_; }
  bool hasTrayIcon() const { return tray_ != nullptr; }
  // The tray's panel, while it has been made.
  QQuickWindow* panel() const;
  // Shows or hides the panel at `near` (the icon's place), kept on screen.
  void togglePanel(QPoint near);

private:
  void waitForTray();
  void makeTrayIcon();
  void writeLauncherEntry();

  HostFacade& host_;
  AppShellOptions options_;
  QQmlEngine engine_;
  HostModel* hostModel_;
  NavigationModel* navigationModel_;
  WindowManager* windows_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> trayMenu_;
  QPointer<QQuickWindow> panel_;
  QTimer trayWait_;
  int trayWaited_ = 0;
  std::shared_ptr<void> closer_;
};

// The tray's icon until the menu bar's own arrives: the application icon.
QIcon appIcon();

} // namespace tamberlyn
