#pragma once
// An observable value's changes as a signal of a model, emitted on the model's thread after the
// change that caused it: observers run where the value is set, often halfway through a change of
// several values (an invitation and its expiry), and the views should hear of it afterwards.
#include "kit/runtime/observable.h"

#include <QMetaObject>
#include <QPointer>

namespace tamberlyn {

template <typename Model, typename T>
Subscription emitQueued(Model* model, Observable<T>& value, void (Model::*signal)()) {
  return value.observe([self = QPointer<Model>(model), signal](const T&) {
    if (self)
      QMetaObject::invokeMethod(
          self.data(),
          [self, signal] {
            if (self)
              Q_EMIT(self.data()->*signal)();
          },
          Qt::QueuedConnection);
  });
}

} // namespace tamberlyn
