#pragma once
// The main queue on Qt's event loop, for the app when it runs with a display. Core code sees only
// `Executor`: posted work and timers run on Qt's main thread between its own events, so the host
// controller and the windows share one thread as the design requires.
#include "kit/runtime/executor.h"

#include <memory>
#include <optional>

namespace tamberlyn {

class QtMainQueue final : public Executor {
public:
  // Needs the Qt application object made already, on the thread that constructs the queue: Qt's
  // main thread is the queue's thread.
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  // Safe from any thread. The task travels in a posted event that owns it: when the loop quits
  // first, or the queue goes, the event is deleted and the task is dropped without running.
  void post(Task task) override;
  TimerHandle after(Duration delay, Task task) override;
  TimerHandle every(Duration first, Duration period, Duration leeway, Task task) override;
  // True on Qt's main thread, inside our tasks and in Qt's own callbacks (QML calling into the
  // controller) alike.
  bool isCurrent() const override;
  const Clock& clock() const override;

  // Runs Qt's event loop until `quit`; returns its exit code.
  int run();
  // Safe from any thread; the loop returns after the event it handles now. Work posted from then
  // on never runs.
  void quit();

  struct Core;

private:
  TimerHandle schedule(Duration first, std::optional<Duration> period, Task task);

  std::shared_ptr<Core> core_;
};

} // namespace tamberlyn
