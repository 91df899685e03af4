#pragma once
// An object that asks the sound server, living on a queue (a thread) of its own: the main queue
// only hands each call over, in the order made, and a server that is slow to answer or never
// does holds that thread alone.
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/executor.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tamberlyn {

template <class Inner> class OnOwnQueue {
public:
  // Makes the queue (a thread named `queueName`) and the object on it with `make`.
  using Make = std::function<std::shared_ptr<Inner>(std::shared_ptr<Executor> queue)>;
  OnOwnQueue(std::string queueName, const Make& make)
      : queue_(std::make_shared<ThreadExecutor>(std::move(queueName))),
        inner_(make(std::shared_ptr<Executor>(queue_.get(), [](Executor*) {}))) {}
  // The object goes first, then the queue, whose thread ends after the call it is carrying out.
  ~OnOwnQueue() {
    inner_.reset();
    queue_.reset();
  }
  OnOwnQueue(const OnOwnQueue&) = delete;
  OnOwnQueue& operator=(const OnOwnQueue&) = delete;

  // Carries `call` out on the queue, after every call made before; dropped once the object is gone.
  void run(std::function<void(Inner&)> call) {
    queue_->post([weak = std::weak_ptr<Inner>(inner_), call = std::move(call)] {
      if (auto inner = weak.lock())
        call(*inner);
    });
  }
  // `then` runs on the queue once every call made before has been carried out.
  void whenSettled(std::function<void()> then) {
    queue_->post([then = std::move(then)] { then(); });
  }

private:
  // Owned here alone (the object holds it without owning it), so that the queue never ends from
  // its own thread.
  std::shared_ptr<Executor> queue_;
  std::shared_ptr<Inner> inner_;
};

} // namespace tamberlyn
