/*
 * Passes packets from the test to the callbacks the session registered, and records the rates and
 * keyframe requests that come back. Callbacks are copied under the mutex and called after it is
 * released, so they may call the streamer again without deadlock. The factory class keeps each
 * streamer it makes, and through it the test finds the one now running.
 */
#include "tests/e2e/support/scripted_streamer.h"

namespace tamberlyn::testing {

void ScriptedStreamer::setCallbacks(Callbacks callbacks) {
  std::lock_guard lock(mutex_);
  callbacks_ = std::move(callbacks);
}

void ScriptedStreamer::start(std::int64_t, std::optional<DisplayID> display, std::int64_t, bool,
                             BitRateAdjuster adjuster,
                             std::function<void(std::optional<std::string>)> completion) {
  std::function<void(const Configuration&)> configured;
  // The configuration reported is the one given at construction, with only the display replaced by
  // the one asked for.
  Configuration made = configuration_;
  made.displayID = display;
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    // The adjuster runs with the mutex held, so it must not call a locking method of this
    // streamer. If it answers 8'000'000 that is what gets recorded; without one it is 20'000'000.
    bitRates_.push_back(adjuster ? adjuster(derivedBitRate) : derivedBitRate);
    configured = callbacks_.configuration;
  }
  if (configured)
    configured(made);
  // Called before start returns, and after the configuration callback, so the session knows the
  // encoder by the time it learns of success.
  completion(std::nullopt);
}

void ScriptedStreamer::stop(std::function<void()> completion) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  if (completion)
    completion();
}

void ScriptedStreamer::setBitRate(std::int64_t bitRate) {
  std::lock_guard lock(mutex_);
  bitRates_.push_back(bitRate);
}

void ScriptedStreamer::requestKeyframe() {
  std::lock_guard lock(mutex_);
  ++keyframeRequests_;
}

void ScriptedStreamer::emitVideo(const VideoPacket& packet) {
  std::function<void(const VideoPacket&)> video;
  {
    std::lock_guard lock(mutex_);
    video = callbacks_.video;
  }
  if (video)
    video(packet);
}

void ScriptedStreamer::emitAudio(const AudioPacket& packet) {
  std::function<void(const AudioPacket&)> audio;
  {
    std::lock_guard lock(mutex_);
    audio = callbacks_.audio;
  }
  if (audio)
    audio(packet);
}

bool ScriptedStreamer::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

int ScriptedStreamer::keyframeRequests() const {
  std::lock_guard lock(mutex_);
  return keyframeRequests_;
}

std::vector<std::int64_t> ScriptedStreamer::bitRates() const {
  std::lock_guard lock(mutex_);
  return bitRates_;
}

ScreenStreamerFactory ScriptedStreamers::factory(ScreenStreamer::Configuration configuration) {
  // Captures the shared state and not this object, which is what lets the factory outlive it.
  return [made = made_, configuration]() -> std::shared_ptr<ScreenStreamer> {
    auto streamer = std::make_shared<ScriptedStreamer>(configuration);
    std::lock_guard lock(made->mutex);
    made->streamers.push_back(streamer);
    return streamer;
  };
}

std::shared_ptr<ScriptedStreamer> ScriptedStreamers::running() const {
  std::lock_guard lock(made_->mutex);
  // Looks at the last streamer only: an earlier one that still runs is not returned once a newer
  // one exists.
  if (made_->streamers.empty() || !made_->streamers.back()->running())
    return nullptr;
  return made_->streamers.back();
}

} // namespace tamberlyn::testing
