/*
 * Starts and stops a playback engine and its player as a pair under one lock, and passes packets
 * to the player outside that lock. The two members are set and cleared together, so an engine that
 * is present means a player is too.
 */
#include "host/audio/microphone_monitor.h"

#include "kit/media/audio_exception_catcher.h"

namespace tamberlyn {

AudioMicrophoneMonitor::AudioMicrophoneMonitor(Setup setup) : setup_(std::move(setup)) {}

AudioMicrophoneMonitor::~AudioMicrophoneMonitor() {
  setEnabled(false);
}

bool AudioMicrophoneMonitor::setEnabled(bool enabled) {
  std::lock_guard guard(lock_);
  if (enabled) {
    if (engine_)
      return true;
    if (!setup_.makeEngine)
      return false;
    auto engine = setup_.makeEngine();
    if (!engine)
      return false;
    auto control = setup_.makeControl ? setup_.makeControl() : PCMPlayer::Control{};
    auto player = PCMPlayer::make(*engine, channels, sampleRate, maxLatency, std::move(control),
                                  *setup_.clock);
    if (!player)
      return false;
    // A failure up to here returns before the members are set: the locals are released, and a
    // later call starts afresh.
    if (!ExceptionCatcher::perform([&] { engine->start(); }))
      return false;
    player->start();
    engine_ = std::move(engine);
    player_ = std::move(player);
    return true;
  }
  // The player stops before the engine it was made on.
  if (player_)
    player_->stop();
  if (engine_)
    (void)ExceptionCatcher::perform([&] { engine_->stop(); });
  player_.reset();
  engine_.reset();
  return false;
}

void AudioMicrophoneMonitor::feed(const AudioPacket& packet) {
  std::shared_ptr<PCMPlayer> player;
  {
    std::lock_guard guard(lock_);
    // Noted even while monitoring is off, so `lastPacket` does not depend on the player.
    lastPacket_ = setup_.clock->monotonic();
    player = player_;
  }
  if (player)
    player->enqueue(packet);
}

std::optional<Duration> AudioMicrophoneMonitor::lastPacket() const {
  std::lock_guard guard(lock_);
  return lastPacket_;
}

bool AudioMicrophoneMonitor::monitoring() const {
  std::lock_guard guard(lock_);
  return engine_ != nullptr;
}

std::shared_ptr<PCMPlayer> AudioMicrophoneMonitor::player() const {
  std::lock_guard guard(lock_);
  return player_;
}

} // namespace tamberlyn
