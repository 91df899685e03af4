#include "host/audio/queued_speakers.h"

#include "kit/runtime/asio_executor.h"

namespace tamberlyn {

QueuedMacSpeakers::QueuedMacSpeakers(std::string queueName, const Make& make)
    : queue_(std::make_shared<ThreadExecutor>(std::move(queueName))),
      inner_(make(std::shared_ptr<Executor>(queue_.get(), [](Executor*) {}))) {}

QueuedMacSpeakers::~QueuedMacSpeakers() {
  inner_.reset();
  queue_.reset();
}

void QueuedMacSpeakers::run(std::function<void(MacSpeakers&)> call) {
  queue_->post([weak = std::weak_ptr<MacSpeakers>(inner_), call = std::move(call)] {
    if (auto inner = weak.lock())
      call(*inner);
  });
}

void QueuedMacSpeakers::restoreAfterLaunch() {
  run([](MacSpeakers& speakers) { speakers.restoreAfterLaunch(); });
}

void QueuedMacSpeakers::setWantsMute(bool wantsMute) {
  run([wantsMute](MacSpeakers& speakers) { speakers.setWantsMute(wantsMute); });
}

void QueuedMacSpeakers::restore() {
  run([](MacSpeakers& speakers) { speakers.restore(); });
}

void QueuedMacSpeakers::prepareForQuit() {
  run([](MacSpeakers& speakers) { speakers.prepareForQuit(); });
}

void QueuedMacSpeakers::whenSettled(std::function<void()> then) {
  queue_->post([then = std::move(then)] { then(); });
}

} // namespace tamberlyn
