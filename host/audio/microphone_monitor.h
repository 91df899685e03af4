#pragma once
// "Hear the mic here": plays the device's microphone on this computer's output with an engine
// and a player of its own while enabled, and remembers when the last microphone packet came.
#include "host/core/services/screen_media.h"
#include "kit/media/audio_engine.h"
#include "kit/media/pcm_player.h"
#include "kit/runtime/clock.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tamberlyn {

class AudioMicrophoneMonitor final : public MicrophoneMonitor {
public:
  // The monitor's player: mono at 48 kHz, at most a quarter second behind.
  static constexpr std::uint32_t channels = 1;
  static constexpr double sampleRate = 48'000;
  static constexpr double maxLatency = 0.25;

  struct Setup {
    // A new engine each time monitoring starts.
    std::function<std::shared_ptr<AudioEngine>()> makeEngine;
    // The control queue of each new player; the player's own thread when empty.
    std::function<PCMPlayer::Control()> makeControl;
    const Clock* clock = &Clock::system();
  };

  explicit AudioMicrophoneMonitor(Setup setup);
  ~AudioMicrophoneMonitor() override;

  // Off makes no sound at once: the player stops (waiting for its control queue) and the engine
  // stops. An engine or player that cannot start leaves the monitor off and answers false.
  bool setEnabled(bool enabled) override;
  // Callable from the network queue; the player is used outside the lock through a reference of
  // its own, so turning off meanwhile cannot pull it away.
  void feed(const AudioPacket& packet) override;

  // When the last packet came, on the monotonic clock; none before the first.
  std::optional<Duration> lastPacket() const;
  // Whether an engine and a player are present (monitoring).
  bool monitoring() const;
  std::shared_ptr<PCMPlayer> player() const;

private:
  Setup setup_;
  mutable std::mutex lock_;
  std::shared_ptr<AudioEngine> engine_;
  std::shared_ptr<PCMPlayer> player_;
  std::optional<Duration> lastPacket_;
};

} // namespace tamberlyn
