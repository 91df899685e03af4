/*
 * Plays audio by counting frames instead of making sound. While the engine runs, a repeating timer
 * on the render queue calls render on each attached node, which consumes scheduled buffers and
 * runs their completions. Stopping the engine halts rendering but leaves the nodes' queues and
 * playing flags, so a new start carries on from there.
 */
#include "platform/sim/sim_audio_engine.h"

#include <algorithm>

namespace tamberlyn {

SimPlayerNode::SimPlayerNode(std::weak_ptr<SimAudioEngine> engine, double sampleRate,
                             std::uint32_t channels)
    : engine_(std::move(engine)), sampleRate_(sampleRate), channels_(channels) {}

void SimPlayerNode::schedule(std::shared_ptr<const AudioBuffer> buffer,
                             std::function<void()> completion) {
  if (failSchedule)
    throw AudioEngineError("schedule refused");
  if (!buffer->hasFormat(sampleRate_, channels_))
    throw AudioEngineError("buffer in another format");
  // Copied here first, because the next line moves the pointer away.
  history_.push_back(buffer);
  pending_.push_back({std::move(buffer), std::move(completion), 0});
}

void SimPlayerNode::play() {
  ++playCount;
  if (failPlay)
    throw AudioEngineError("play refused");
  if (!engineRunning())
    throw AudioEngineError("engine not running");
  playing_ = true;
}

void SimPlayerNode::pause() {
  ++pauseCount;
  playing_ = false;
}

void SimPlayerNode::stop() {
  ++stopCount;
  playing_ = false;
  // Dropped buffers do not run their completions. A pause, in contrast, keeps them and the offset
  // into the first.
  pending_.clear();
}

bool SimPlayerNode::engineRunning() const {
  const auto engine = engine_.lock();
  return engine && engine->isRunning();
}

std::int64_t SimPlayerNode::pendingFrames() const {
  std::int64_t frames = 0;
  for (const auto& s : pending_)
    frames += static_cast<std::int64_t>(s.buffer->frameLength() - s.offset);
  return frames;
}

void SimPlayerNode::render(Duration elapsed) {
  // 5 ms at 48000 Hz gives 240 frames. With 100 left in the front buffer, that buffer finishes and
  // the next one gives 140.
  auto frames = static_cast<std::int64_t>(toSeconds(elapsed) * sampleRate_);
  while (playing_ && frames > 0 && !pending_.empty()) {
    auto& front = pending_.front();
    const auto left = static_cast<std::int64_t>(front.buffer->frameLength() - front.offset);
    const auto take = std::min(left, frames);
    front.offset += static_cast<std::size_t>(take);
    frames -= take;
    played_ += take;
    if (front.offset == front.buffer->frameLength()) {
      // Moved out and popped before the call, because the completion may schedule on or stop this
      // node and so change pending_. The loop then checks playing_ again, so a pause or stop made
      // there ends the tick.
      auto completion = std::move(front.completion);
      pending_.pop_front();
      if (completion)
        completion();
    }
  }
}

std::shared_ptr<SimAudioEngine> SimAudioEngine::make(std::shared_ptr<Executor> renderQueue,
                                                     Duration tick) {
  return std::shared_ptr<SimAudioEngine>(new SimAudioEngine(std::move(renderQueue), tick));
}

std::shared_ptr<PlayerNode> SimAudioEngine::attachPlayer(double sampleRate,
                                                         std::uint32_t channels) {
  auto node = std::make_shared<SimPlayerNode>(weak_from_this(), sampleRate, channels);
  nodes_.push_back(node);
  return node;
}

void SimAudioEngine::start() {
  ++startCount;
  if (failStart)
    throw AudioEngineError("no output device");
  running_ = true;
  // The weak pointer keeps the timer from holding the engine alive.
  timer_ = renderQueue_->every(tick_, tick_, Duration{}, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    for (const auto& node : self->nodes_)
      node->render(self->tick_);
  });
}

void SimAudioEngine::stop() {
  ++stopCount;
  running_ = false;
  timer_.cancel();
}

void SimAudioEngine::enableOutput() {
  if (!enabledOutput)
    throw AudioEngineError("no output to enable");
  output = *enabledOutput;
}

} // namespace tamberlyn
