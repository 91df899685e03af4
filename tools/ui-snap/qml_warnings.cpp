/*
 * Sorts Qt log messages into QML warnings and others, and collects the former while a watch
 * exists. The constructor puts a static handler in front of the installed one, and the destructor
 * puts the old one back. Qt's handler is a plain function without user data, so it finds the live
 * watch through a file-level pointer. One mutex guards that pointer and the collected list, since
 * messages can come from any thread.
 */
#include "tools/ui-snap/qml_warnings.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <cstring>

namespace tamberlyn::uisnap {

namespace {

QMutex watchLock;
QmlWarningWatch* current = nullptr;

// The length test comes first because a text shorter than the tail would put the pointer before
// its start. For "Main.qml" and ".qml" the comparison begins at offset 8 - 4 = 4.
bool endsWith(const char* text, const char* tail) {
  const std::size_t length = std::strlen(text), tailLength = std::strlen(tail);
  return length >= tailLength && std::strcmp(text + length - tailLength, tail) == 0;
}

bool fromQmlFile(const char* file) {
  return file && (endsWith(file, ".qml") || endsWith(file, ".js") || endsWith(file, ".mjs"));
}

} // namespace

bool isQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg)
    return false;
  const char* category = context.category ? context.category : "";
  // The six-character prefix also takes in subcategories such as "qt.qml.binding", while "qml" and
  // "js" must match exactly.
  if (std::strcmp(category, "qml") == 0 || std::strcmp(category, "js") == 0 ||
      std::strncmp(category, "qt.qml", 6) == 0)
    return true;
  // The engine logs its errors with the QML file as the message's source; a component that fails
  // to load names its file in the text.
  if (fromQmlFile(context.file))
    return true;
  return message.contains(QLatin1String(".qml:")) || message.startsWith(QLatin1String("QML "));
}

QmlWarningWatch::QmlWarningWatch(std::function<void(const QString&)> onWarning)
    : onWarning_(std::move(onWarning)) {
  QMutexLocker lock(&watchLock);
  Q_ASSERT(!current);
  current = this;
  previous_ = qInstallMessageHandler(&QmlWarningWatch::handle);
}

QmlWarningWatch::~QmlWarningWatch() {
  QMutexLocker lock(&watchLock);
  qInstallMessageHandler(previous_);
  current = nullptr;
}

QStringList QmlWarningWatch::warnings() const {
  QMutexLocker lock(&watchLock);
  return warnings_;
}

void QmlWarningWatch::handle(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  // Both callables are copied under the lock and called after its release. QMutex is not
  // recursive, so a callback that calls warnings() would deadlock if the lock were still held.
  QtMessageHandler previous = nullptr;
  std::function<void(const QString&)> onWarning;
  {
    QMutexLocker lock(&watchLock);
    if (!current)
      return;
    previous = current->previous_;
    if (isQmlWarning(type, context, message)) {
      current->warnings_.append(message);
      onWarning = current->onWarning_;
    }
  }
  if (previous)
    previous(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  if (onWarning)
    onWarning(message);
}

} // namespace tamberlyn::uisnap
