#include "host/app/ui/file_chooser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QWindow>

namespace tamberlyn {

namespace {
// How long the portal may take to say it took the request (not for the user to choose): a bus
// that starts the portal on demand answers well within it.
constexpr int requestTimeoutMs = 10000;

QDBusConnection busNamed(const QString& name) {
  return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

// The parent the portal puts its dialog over: only X11 windows can be named by their id.
QString parentWindow(QWindow* window) {
  if (!window || QGuiApplication::platformName() != QLatin1String("xcb"))
    return {};
  return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}
} // namespace

FileChooser::FileChooser(QObject* parent) : QObject(parent) {}

FileChooser::~FileChooser() {
  stopListening();
}

void FileChooser::open(QWindow* window, const QString& title, const QString& acceptLabel) {
  if (asking_)
    return;
  asking_ = true;
  Q_EMIT askingChanged();
  auto bus = busNamed(connectionName);
  if (!bus.isConnected()) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          finish();
          Q_EMIT unavailable();
        },
        Qt::QueuedConnection);
    return;
  }
  // The request's object is known before the call (from the token and this connection's name),
  // so its answer cannot come before this listens.
  const auto token = QStringLiteral("tamberlyn%1").arg(++serial_);
  auto sender = bus.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  listenOn(QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') +
           token);

  auto call =
      QDBusMessage::createMethodCall(QLatin1String(portalService), QLatin1String(portalPath),
                                     QLatin1String(portalInterface), QStringLiteral("OpenFile"));
  QVariantMap options{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("multiple"), true},
                      {QStringLiteral("modal"), true}};
  if (!acceptLabel.isEmpty())
    options.insert(QStringLiteral("accept_label"), acceptLabel);
  call << parentWindow(window) << title << options;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, requestTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, serial = serial_] {
    watcher->deleteLater();
    if (!asking_ || serial != serial_)
      return;
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    if (reply.isError()) {
      stopListening();
      finish();
      Q_EMIT unavailable();
      return;
    }
    // An older portal names its own request object.
    if (reply.value().path() != listening_)
      listenOn(reply.value().path());
  });
}

void FileChooser::respond(uint response, const QVariantMap& results) {
  if (!asking_)
    return;
  stopListening();
  finish();
  if (response == 1) {
    Q_EMIT cancelled();
    return;
  }
  if (response != 0) {
    Q_EMIT unavailable();
    return;
  }
  QList<QUrl> urls;
  for (const auto& uri : results.value(QStringLiteral("uris")).toStringList())
    urls.append(QUrl(uri));
  Q_EMIT chosen(urls);
}

void FileChooser::listenOn(const QString& path) {
  stopListening();
  listening_ = path;
  busNamed(connectionName)
      .connect(QLatin1String(portalService), path, QLatin1String(requestInterface),
               QStringLiteral("Response"), this, SLOT(respond(uint, QVariantMap)));
}

void FileChooser::stopListening() {
  if (listening_.isEmpty())
    return;
  busNamed(connectionName)
      .disconnect(QLatin1String(portalService), listening_, QLatin1String(requestInterface),
                  QStringLiteral("Response"), this, SLOT(respond(uint, QVariantMap)));
  listening_.clear();
}

void FileChooser::finish() {
  asking_ = false;
  Q_EMIT askingChanged();
}

QUrl FileChooser::startFolder() {
  const auto documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir())
    return QUrl::fromLocalFile(documents);
  return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
}

bool FileChooser::builtInDialogLoads() {
  auto* engine = qmlEngine(this);
  return engine && builtInDialogLoads(*engine);
}

bool FileChooser::builtInDialogLoads(QQmlEngine& engine) {
  // Qt Quick's own file dialog is made from these modules when it opens; a missing one is found
  // here rather than by the dialog.
  QQmlComponent probe(&engine);
  probe.setData("import QtQml\nimport Qt.labs.folderlistmodel\nimport QtQuick.Dialogs\n"
                "import QtQuick.Dialogs.quickimpl\nQtObject {}\n",
                QUrl());
  return probe.isReady();
}

} // namespace tamberlyn
