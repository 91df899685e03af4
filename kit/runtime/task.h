#pragma once
// A move-only `void()` callable. Queued work often owns buffers or handles that cannot be copied,
// which std::function refuses, and GCC 12 has no std::move_only_function.
#include <memory>
#include <type_traits>
#include <utility>

namespace tamberlyn {

class Task {
public:
  Task() = default;
  Task(std::nullptr_t) {}

  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task> &&
                                                    std::is_invocable_v<std::decay_t<F>&>>>
  Task(F&& function) : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(function))) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  explicit operator bool() const { return callable_ != nullptr; }

  // May be called more than once: repeating timers call the same task at every tick.
  void operator()() { callable_->call(); }

private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <typename F> struct Model final : Concept {
    explicit Model(F&& f) : function(std::move(f)) {}
    explicit Model(const F& f) : function(f) {}
    void call() override { function(); }
    F function;
  };
  std::unique_ptr<Concept> callable_;
};

} // namespace tamberlyn
