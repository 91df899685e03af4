/*
 * Passes start and stop on to a capture that a stored function supplies at the first start.
 */
#include "host/capture/deferred_system_audio.h"

#include <utility>

namespace tamberlyn {

DeferredSystemAudio::DeferredSystemAudio(
    std::function<std::shared_ptr<SystemAudioCapture>()> connect)
    : connect_(std::move(connect)) {}

bool DeferredSystemAudio::start(
    std::function<void(const float* interleaved, std::size_t frames)> onSound) {
  // connect_ is emptied before it is called, so even a call that throws is not repeated.
  if (connect_)
    connected_ = std::exchange(connect_, nullptr)();
  return connected_ && connected_->start(std::move(onSound));
}

void DeferredSystemAudio::stop() {
  if (connected_)
    connected_->stop();
}

} // namespace tamberlyn
