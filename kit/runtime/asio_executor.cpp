#include "kit/runtime/asio_executor.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace tamberlyn {

struct AsioExecutor::Core {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::atomic<bool> stopRequested{false};
  // Posted tasks wait here, in order, and run from one Asio handler in turn: each handler's turn
  // through Asio's queue costs a poll of the sockets, which a chain of short tasks (a read's
  // completion posting the next read) would otherwise pay once per task.
  std::mutex mutex;
  std::deque<Task> tasks;
  bool draining = false; // a drain handler is queued or running

  ~Core() {
    // Dropped outside the lock and before the context goes: a task's captures may post again
    // while they are destroyed.
    for (;;) {
      std::deque<Task> dropped;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty())
          break;
        dropped.swap(tasks);
      }
    }
  }
};

namespace {

// A repeating or one-shot timer. Pending waits hold it strongly, so it outlives its handle until
// the wait completes (with operation_aborted after a cancel).
struct AsioTimer : std::enable_shared_from_this<AsioTimer> {
  AsioTimer(asio::io_context& context, const Executor* owner, Task work,
            std::shared_ptr<TimerState> state)
      : timer(context), owner(owner), work(std::move(work)), state(std::move(state)) {}

  void arm(std::chrono::steady_clock::time_point due) {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || self->state->cancelled.load())
        return;
      if (self->period) {
        // Ticks keep to the original schedule; a late tick does not shift the later ones.
        auto next = self->timer.expiry() + *self->period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
          next = now;
        detail::CurrentExecutorScope scope(self->owner);
        self->work();
        if (!self->state->cancelled.load())
          self->arm(next);
      } else {
        detail::CurrentExecutorScope scope(self->owner);
        self->work();
        self->work = nullptr; // release captures as soon as a one-shot has run
      }
    });
  }

  asio::steady_timer timer;
  const Executor* owner;
  Task work;
  std::shared_ptr<TimerState> state;
  std::optional<std::chrono::steady_clock::duration> period;
};

TimerHandle schedule(const std::shared_ptr<AsioExecutor::Core>& core, asio::io_context& context,
                     const Executor* owner, Duration first, std::optional<Duration> period,
                     Task task) {
  auto state = std::make_shared<TimerState>();
  auto timer = std::make_shared<AsioTimer>(context, owner, std::move(task), state);
  if (period)
    timer->period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*period);
  std::weak_ptr<AsioTimer> weakTimer = timer;
  std::weak_ptr<AsioExecutor::Core> weakCore = core;
  state->release = [weakTimer, weakCore] {
    // asio timers are not thread-safe: the cancel itself runs on the timer's own queue.
    if (auto alive = weakCore.lock()) {
      asio::post(alive->context, [weakTimer] {
        if (auto t = weakTimer.lock())
          t->timer.cancel();
      });
    }
  };
  const auto delay = first < Duration::zero() ? Duration::zero() : first;
  // Arm on the queue itself, for the same thread-safety reason.
  asio::post(context,
             [timer, due = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay)] {
               if (!timer->state->cancelled.load())
                 timer->arm(due);
             });
  return TimerHandle(std::move(state));
}

} // namespace

AsioExecutor::AsioExecutor(std::string label)
    : core_(std::make_shared<Core>()), label_(std::move(label)) {}

AsioExecutor::~AsioExecutor() = default;

asio::io_context& AsioExecutor::context() {
  return core_->context;
}

void AsioExecutor::post(Task task) {
  {
    std::lock_guard lock(core_->mutex);
    core_->tasks.push_back(std::move(task));
    if (core_->draining)
      return;
    core_->draining = true;
  }
  asio::post(core_->context, [this] { drain(); });
}

void AsioExecutor::drain() {
  Core& core = *core_;
  detail::CurrentExecutorScope scope(this);
  // Runs what is queued, and what those tasks post, until the sockets and timers are due a turn
  // again: short tasks share one, a long one has it after itself, as Asio would give it. A stop
  // ends the turn after the running task.
  const auto turnEnds = std::chrono::steady_clock::now() + maxDrainTime;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(core.mutex);
      if (core.tasks.empty()) {
        core.draining = false;
        return;
      }
      if (core.context.stopped() || std::chrono::steady_clock::now() >= turnEnds)
        break;
      task = std::move(core.tasks.front());
      core.tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The exception leaves the run as it would from any handler; the tasks behind it stay
      // queued for the next turn.
      asio::post(core.context, [this] { drain(); });
      throw;
    }
  }
  asio::post(core.context, [this] { drain(); });
}

TimerHandle AsioExecutor::after(Duration delay, Task task) {
  return schedule(core_, core_->context, this, delay, std::nullopt, std::move(task));
}

TimerHandle AsioExecutor::every(Duration first, Duration period, Duration /*leeway*/, Task task) {
  if (period <= Duration::zero())
    period = std::chrono::milliseconds(1);
  return schedule(core_, core_->context, this, first, period, std::move(task));
}

bool AsioExecutor::isCurrent() const {
  return detail::currentExecutor() == this;
}

void AsioExecutor::runHere() {
  detail::CurrentExecutorScope scope(this);
  core_->context.restart();
  // A stop that came before the run began still ends it; a stop during the run stops the context.
  if (core_->stopRequested.exchange(false))
    return;
  core_->guard.emplace(core_->context.get_executor());
  core_->context.run();
  core_->guard.reset();
  core_->stopRequested.store(false);
}

void AsioExecutor::stop() {
  core_->stopRequested.store(true);
  core_->context.stop();
}

ThreadExecutor::ThreadExecutor(std::string label) : AsioExecutor(std::move(label)) {
  thread_ = std::thread([this] { runHere(); });
}

ThreadExecutor::~ThreadExecutor() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach(); // destroyed from its own work: cannot join itself
    } else {
      thread_.join();
    }
  }
}

MainLoop::MainLoop() : AsioExecutor("main") {}

MainLoop::~MainLoop() = default;

void MainLoop::run() {
  runHere();
}

void MainLoop::quit() {
  stop();
}

} // namespace tamberlyn
