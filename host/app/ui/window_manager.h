#pragma once
// The app's windows: the main window ("main", "Tamberlyn") and the device camera's ("camera",
// "Device Camera"), each made on first opening and raised afterwards, and the design aid's menu
// preview. Closing a window hides it; the app keeps running.
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>
#include <vector>

#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"

namespace tamberlyn {

class WindowManager : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")

public:
  WindowManager(QQmlEngine& engine, HostModel& host, NavigationModel& navigation,
                QObject* parent = nullptr);
  ~WindowManager() override;

  // Opens the window with this id, or brings it forward; null for an unknown id or when its
  // view cannot be made.
  Q_INVOKABLE QQuickWindow* open(const QString& id);
  // "Settings…": ends any tour, shows the settings page, opens the main window, activates it.
  Q_INVOKABLE void openSettings();
  // The floating "Tamberlyn — Menu" window with the panel's content.
  Q_INVOKABLE QQuickWindow* showMenuPreview();
  // Closes every shown window whose id begins with "main"; says how many.
  int closeMainWindows();
  QQuickWindow* window(const QString& id) const;

Q_SIGNALS:
  void windowOpened(const QString& id);

private:
  QQuickWindow* make(const QString& file);
  QQmlEngine& engine_;
  HostModel& host_;
  NavigationModel& navigation_;
  QPointer<QQuickWindow> main_;
  QPointer<QQuickWindow> camera_;
  std::vector<QPointer<QQuickWindow>> previewWindows_;
};

} // namespace tamberlyn
