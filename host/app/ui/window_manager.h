#pragma once
// The app's windows: the main window ("main", "Tamberlyn") and the device camera's ("camera",
// "Device Camera"), each made on first opening and raised afterwards, and the design aid's menu
// preview. Closing a window hides it; the app keeps running, and a window opened again comes
// back where it was (a window manager would otherwise place it as a new one). The camera window
// first opens beside the main window.
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"

#include <QHash>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRect>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tamberlyn {

// Where a window of `size` opens beside the window framed by `beside`, within `available` (the
// screen's work area): to its right, else to its left, top edges level; else centred in the area.
QPoint placeBeside(const QRect& beside, const QSize& size, const QRect& available);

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
  // Keeps `window`'s place while it shows, to put it back there when it opens again.
  void rememberPlace(const QString& id, QQuickWindow* window);
  void placeNew(const QString& id, QQuickWindow* window);
  QQmlEngine& engine_;
  HostModel& host_;
  NavigationModel& navigation_;
  QPointer<QQuickWindow> main_;
  QPointer<QQuickWindow> camera_;
  std::vector<QPointer<QQuickWindow>> previewWindows_;
  QHash<QString, QPoint> places_;
};

} // namespace tamberlyn
