/*
 * Holds the one queue the design system's timelines share: the one given to `setUiQueue`, or a
 * fallback made at the first request. The fallback ties its waits to the application object, so
 * tasks run on that object's thread through its event loop, and the application must exist before
 * anything is scheduled.
 */
#include "design/qt/ui_queue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace tamberlyn::design {

namespace {

// Work and timers on Qt's main thread through QTimer; enough for views that need only a few
// waits, where the app's own queue is not there.
class QtTimerQueue final : public Executor {
public:
  void post(Task task) override { (void)after(Duration::zero(), std::move(task)); }

  // Rounding up means a task does not run early: 0.2 ms becomes 1 ms. Cancelling leaves the Qt
  // timer in place; the shared flag is checked when it fires.
  TimerHandle after(Duration delay, Task task) override {
    auto state = std::make_shared<TimerState>();
    auto work = std::make_shared<Task>(std::move(task));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    QTimer::singleShot(ms, QCoreApplication::instance(), [state, work] {
      if (!state->cancelled.load() && *work)
        (*work)();
    });
    return TimerHandle(state);
  }

  // With a first delay of 100 ms and a period of 1 s, runs come at about 100, 1100 and 2100 ms.
  // The third duration is ignored.
  TimerHandle every(Duration first, Duration period, Duration, Task task) override {
    auto state = std::make_shared<TimerState>();
    auto work = std::make_shared<Task>(std::move(task));
    auto* timer = new QTimer(QCoreApplication::instance());
    QPointer<QTimer> guard(timer);
    timer->setInterval(std::chrono::ceil<std::chrono::milliseconds>(period));
    QObject::connect(timer, &QTimer::timeout, timer, [state, work, timer] {
      if (state->cancelled.load()) {
        timer->deleteLater();
        return;
      }
      (*work)();
    });
    QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(first), timer,
                       [state, work, timer] {
                         if (state->cancelled.load())
                           return;
                         (*work)();
                         timer->start();
                       });
    // The guard covers the application deleting the timer first. Deferred deletion keeps the timer
    // alive for a callback still running.
    state->release = [guard] {
      if (guard)
        guard->deleteLater();
    };
    return TimerHandle(state);
  }

  bool isCurrent() const override {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
  }
  const Clock& clock() const override { return clock_; }

private:
  SystemClock clock_;
};

std::shared_ptr<Executor>& slot() {
  static std::shared_ptr<Executor> queue;
  return queue;
}

} // namespace

// Callers that already hold the old queue keep it. After a null, the next `uiQueue()` makes the
// fallback.
void setUiQueue(std::shared_ptr<Executor> queue) { slot() = std::move(queue); }

std::shared_ptr<Executor> uiQueue() {
  if (!slot())
    slot() = std::make_shared<QtTimerQueue>();
  return slot();
}

} // namespace tamberlyn::design
