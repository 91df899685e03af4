#include "host/app/qt_main_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimerEvent>
#include <atomic>
#include <cassert>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tamberlyn {

namespace {

// One event type for every posted task; its number is registered once per process.
QEvent::Type taskEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class TaskEvent final : public QEvent {
public:
  explicit TaskEvent(Task task) : QEvent(taskEventType()), task(std::move(task)) {}
  Task task;
};

int timerMilliseconds(Duration delay) {
  if (delay <= Duration::zero())
    return 0;
  // Rounded up: a timer must never fire before its delay has passed.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

// Lives on Qt's main thread: receives the task events and owns the timers. Timers are touched
// only there, so arming and killing them travel as posted tasks too.
class MainQueueReceiver final : public QObject {
public:
  explicit MainQueueReceiver(const Executor* owner) : owner_(owner) {}

  struct Timer {
    std::shared_ptr<TimerState> state;
    Task work;
    std::optional<int> periodMs;
    bool firstTick = true;
  };

  void arm(int delayMs, Timer timer) {
    if (timer.state->cancelled.load())
      return;
    const int id = startTimer(delayMs, Qt::PreciseTimer);
    if (id == 0)
      return; // Qt is out of timers; the work is dropped like a cancelled one
    timers_.emplace(id, std::move(timer));
  }

  void disarm(const std::shared_ptr<TimerState>& state) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.state == state) {
        killTimer(it->first);
        timers_.erase(it);
        return;
      }
    }
  }

  bool event(QEvent* event) override {
    if (event->type() != taskEventType())
      return QObject::event(event);
    auto& task = static_cast<TaskEvent*>(event)->task;
    if (!stopped.load() && task) {
      detail::CurrentExecutorScope scope(owner_);
      task();
    }
    return true;
  }

  std::atomic<bool> stopped{false};

protected:
  void timerEvent(QTimerEvent* event) override {
    const int id = event->timerId();
    auto it = timers_.find(id);
    if (it == timers_.end())
      return;
    if (it->second.state->cancelled.load() || stopped.load()) {
      killTimer(id);
      timers_.erase(it);
      return;
    }
    if (!it->second.periodMs) {
      // One-shot: out of the table before it runs, so its captures go when it returns.
      killTimer(id);
      Task work = std::move(it->second.work);
      timers_.erase(it);
      detail::CurrentExecutorScope scope(owner_);
      work();
      return;
    }
    if (it->second.firstTick) {
      // The first tick came after `first`; later ones follow the period.
      Timer timer = std::move(it->second);
      killTimer(id);
      timers_.erase(it);
      timer.firstTick = false;
      const int period = *timer.periodMs;
      const int next = startTimer(period, Qt::PreciseTimer);
      if (next == 0)
        return;
      auto placed = timers_.emplace(next, std::move(timer)).first;
      run(placed->second);
      return;
    }
    run(it->second);
  }

private:
  void run(Timer& timer) {
    // The table may change while the work runs (a timer armed or dropped from inside it), so
    // the work runs from a copy of what keeps it alive.
    auto state = timer.state;
    detail::CurrentExecutorScope scope(owner_);
    timer.work();
    (void)state;
  }

  const Executor* owner_;
  std::unordered_map<int, Timer> timers_;
};

struct QtMainQueue::Core {
  std::mutex mutex;
  MainQueueReceiver* receiver = nullptr; // null once the queue is gone
  // Whether `run` is inside Qt's application loop (under `mutex`). Qt's exit outside that loop
  // is not ignored: it marks the thread as quitting, and every event loop started on it from
  // then on (a dialog's, a wait's) returns at once.
  bool inRun = false;

  // Ends Qt's application loop when this queue runs it and was told to quit.
  void exitIfStopped() {
    std::lock_guard lock(mutex);
    if (inRun && receiver && receiver->stopped.load())
      QCoreApplication::exit(0);
  }

  // Posts from any thread while the queue exists; afterwards the task is dropped here.
  void post(Task task) {
    std::lock_guard lock(mutex);
    if (!receiver || receiver->stopped.load())
      return;
    QCoreApplication::postEvent(receiver, new TaskEvent(std::move(task)));
  }
};

QtMainQueue::QtMainQueue() : core_(std::make_shared<Core>()) {
  assert(QCoreApplication::instance() != nullptr);
  core_->receiver = new MainQueueReceiver(this);
  core_->receiver->moveToThread(QCoreApplication::instance()->thread());
}

QtMainQueue::~QtMainQueue() {
  MainQueueReceiver* receiver = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    receiver = core_->receiver;
    core_->receiver = nullptr;
  }
  // Deleting it removes the events still posted to it, and the tasks they own with them.
  delete receiver;
}

void QtMainQueue::post(Task task) {
  core_->post(std::move(task));
}

TimerHandle QtMainQueue::after(Duration delay, Task task) {
  return schedule(delay, std::nullopt, std::move(task));
}

TimerHandle QtMainQueue::every(Duration first, Duration period, Duration /*leeway*/, Task task) {
  if (period <= Duration::zero())
    period = std::chrono::milliseconds(1);
  return schedule(first, period, std::move(task));
}

TimerHandle QtMainQueue::schedule(Duration first, std::optional<Duration> period, Task task) {
  auto state = std::make_shared<TimerState>();
  std::weak_ptr<Core> weakCore = core_;
  std::weak_ptr<TimerState> weakState = state;
  // Kills the Qt timer early; the cancelled flag alone already keeps the work from running.
  state->release = [weakCore, weakState] {
    if (auto core = weakCore.lock()) {
      core->post([weakCore, weakState] {
        auto alive = weakCore.lock();
        auto timer = weakState.lock();
        if (alive && timer && alive->receiver)
          alive->receiver->disarm(timer);
      });
    }
  };
  const int firstMs = timerMilliseconds(first);
  std::optional<int> periodMs;
  if (period)
    periodMs = std::max(1, timerMilliseconds(*period));
  // Armed on Qt's thread, behind the work posted before: a timer due at once still waits its turn.
  core_->post([weakCore, state, firstMs, periodMs, work = std::move(task)]() mutable {
    if (auto core = weakCore.lock(); core && core->receiver)
      core->receiver->arm(firstMs, {state, std::move(work), periodMs});
  });
  return TimerHandle(std::move(state));
}

bool QtMainQueue::isCurrent() const {
  if (detail::currentExecutor() == this)
    return true;
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

const Clock& QtMainQueue::clock() const {
  return Clock::system();
}

int QtMainQueue::run() {
  {
    std::lock_guard lock(core_->mutex);
    // A quit that came first ends the run here.
    if (!core_->receiver || core_->receiver->stopped.load())
      return 0;
    core_->inRun = true;
  }
  // Qt's loop forgets an exit asked for just before it starts: its first event asks again.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [core = core_] { core->exitIfStopped(); },
      Qt::QueuedConnection);
  const int code = QCoreApplication::exec();
  std::lock_guard lock(core_->mutex);
  core_->inRun = false;
  return code;
}

void QtMainQueue::quit() {
  std::lock_guard lock(core_->mutex);
  if (core_->receiver)
    core_->receiver->stopped.store(true);
  // Only the loop `run` started is ended: outside it an exit would end every later loop too.
  if (core_->inRun)
    QCoreApplication::exit(0);
}

} // namespace tamberlyn
