#pragma once
// A value that tells observers when it changes: the published state that views and other
// components watch. Observers run on the thread that sets the value, after the lock is released,
// and only when the value really changed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamberlyn {

// Ends an observation when destroyed.
class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::move(other.cancel_);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

private:
  std::function<void()> cancel_;
};

template <typename T> class Observable {
public:
  using Observer = std::function<void(const T&)>;

  explicit Observable(T initial = T{}) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // Returns true when the value changed (and observers were told).
  bool set(T value) {
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::optional<T> snapshot;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->value == value) return false;
      shared_->value = std::move(value);
      snapshot.emplace(shared_->value);
      observers = shared_->observers;
    }
    for (auto& [id, observer] : observers) (*observer)(*snapshot);
    return true;
  }

  // `observer` is called with every later change until the subscription ends.
  [[nodiscard]] Subscription observe(Observer observer) {
    std::lock_guard lock(shared_->mutex);
    const auto id = shared_->nextId++;
    shared_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
    std::weak_ptr<Shared> weak = shared_;
    return Subscription([weak, id] {
      if (auto shared = weak.lock()) {
        std::lock_guard guard(shared->mutex);
        shared->observers.erase(id);
      }
    });
  }

private:
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::uint64_t nextId = 0;
  };
  std::shared_ptr<Shared> shared_;
};

} // namespace tamberlyn
