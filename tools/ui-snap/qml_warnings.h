#pragma once
// QML's warnings and errors, caught as Qt logs them. A page that throws inside a Loader, a binding
// that reads an undefined name or a property set on the wrong object only prints a line; ui-snap's
// strict mode and the view tests turn such a line into a failure.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

namespace tamberlyn::uisnap {

// Whether a logged message is a QML warning or error: the engine's own reports carry the file's
// URL (ReferenceError, TypeError, binding loops, failed components), console.warn and
// console.error carry the "qml" or "js" category. Debug and info lines never count.
bool isQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message);

// While one exists, every QML warning is kept (and still printed by the handler it replaced) and
// handed to `onWarning` when given. One at a time per process.
class QmlWarningWatch {
public:
  explicit QmlWarningWatch(std::function<void(const QString&)> onWarning = {});
  ~QmlWarningWatch();
  QmlWarningWatch(const QmlWarningWatch&) = delete;
  QmlWarningWatch& operator=(const QmlWarningWatch&) = delete;

  QStringList warnings() const;

private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
  std::function<void(const QString&)> onWarning_;
  QStringList warnings_;
  QtMessageHandler previous_ = nullptr;
};

} // namespace tamberlyn::uisnap
