#pragma once
// Executors on a standalone Asio io_context: `ThreadExecutor` runs one on a thread of its own (the
// network queue, each session's input queue), `MainLoop` runs one on the caller's thread (the
// process's main thread in headless roles and in tests).
#include "kit/runtime/executor.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace asio {
class io_context;
}

namespace tamberlyn {

class AsioExecutor : public Executor {
public:
  ~AsioExecutor() override;
  void post(Task task) override;
  TimerHandle after(Duration delay, Task task) override;
  TimerHandle every(Duration first, Duration period, Duration leeway, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return Clock::system(); }

  // Sockets and timers of components confined to this queue live on this context.
  asio::io_context& context();
  const std::string& label() const { return label_; }

  // The io_context and its run state, shared weakly with timers that may outlive the executor.
  struct Core;

protected:
  explicit AsioExecutor(std::string label);
  // Runs queued work on the calling thread until `stop` is called.
  void runHere();
  void stop();

private:
  // How long one turn of posted tasks may run before sockets and timers are polled again.
  static constexpr std::chrono::microseconds maxDrainTime{100};
  void drain();

  std::shared_ptr<Core> core_;
  std::string label_;
};

// A serial queue on its own thread. Destroying it stops the thread; work still queued is
// dropped, never run on another thread.
class ThreadExecutor final : public AsioExecutor {
public:
  explicit ThreadExecutor(std::string label);
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

private:
  std::thread thread_;
};

// The main queue: `run` executes posted work on the calling thread until `quit`.
class MainLoop final : public AsioExecutor {
public:
  MainLoop();
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void run();
  // Safe from any thread; `run` returns after the task running now, if any, has finished.
  void quit();
};

} // namespace tamberlyn
