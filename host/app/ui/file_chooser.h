#pragma once
// The chooser behind "Send files…": the desktop portal's file chooser where one answers on the
// session bus (GNOME, KDE and others draw it in the desktop's own look, and it never blocks this
// thread: the answer comes as a signal), else the app's own Qt Quick dialog, which needs the
// folder-list QML module; without that module the card says so instead of opening a dialog that
// cannot load.
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

namespace tamberlyn {

class FileChooser : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Between open() and its answer: a second click does not stack a second dialog.
  Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)

public:
  // The portal's well-known name and the interface and request object it answers through.
  static constexpr char portalService[] = "org.freedesktop.portal.Desktop";
  static constexpr char portalPath[] = "/org/freedesktop/portal/desktop";
  static constexpr char portalInterface[] = "org.freedesktop.portal.FileChooser";
  static constexpr char requestInterface[] = "org.freedesktop.portal.Request";

  explicit FileChooser(QObject* parent = nullptr);
  ~FileChooser() override;

  bool asking() const { return asking_; }

  // Asks the portal for any number of files to open, over `window` when it is an X11 window.
  // Ends in exactly one of chosen, cancelled or unavailable, on this thread.
  Q_INVOKABLE void open(QWindow* window, const QString& title, const QString& acceptLabel);
  // Whether the app's own dialog can be made by `engine` (its QML modules are installed).
  Q_INVOKABLE bool builtInDialogLoads();
  static bool builtInDialogLoads(QQmlEngine& engine);
  // Where the app's own dialog opens: the user's documents folder, else the home folder.
  Q_INVOKABLE static QUrl startFolder();

  // The session bus used; tests point it at a private bus.
  QString connectionName;

Q_SIGNALS:
  void chosen(const QList<QUrl>& urls);
  void cancelled();
  // No portal answered (none on the bus, or it failed): the caller opens its own dialog.
  void unavailable();
  void askingChanged();

private Q_SLOTS:
  void respond(uint response, const QVariantMap& results);

private:
  void listenOn(const QString& path);
  void stopListening();
  void finish();
  bool asking_ = false;
  QString listening_;
  quint64 serial_ = 0;
};

} // namespace tamberlyn
