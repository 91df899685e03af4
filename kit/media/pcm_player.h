#pragma once
// Plays a stream of audio packets through a player node with an adaptive jitter buffer measured
// in frames: playback starts once a target amount is queued, packets that would make the delay
// too long are dropped, sound fades in after silence, an underrun is covered by a short fading
// tail and raises the target, and calm periods lower it again.
#include "kit/media/audio_engine.h"
#include "kit/media/audio_packet_decoder.h"
#include "kit/runtime/clock.h"
#include "kit/runtime/executor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

class PCMPlayer : public std::enable_shared_from_this<PCMPlayer> {
public:
  static constexpr std::string_view controlLabel = "com.vellacourt.tamberlyn.player";

  // Where node play, pause and stop run. `runAndWait` runs a task on `control` and returns once
  // it ran; by default a thread of its own and a blocking wait.
  struct Control {
    std::shared_ptr<Executor> queue;
    std::function<void(Task)> runAndWait;
  };

  // Nothing when the format is not one a node takes (rate not positive, channels outside
  // 1...AudioBuffer::maxChannels, latency not positive) or the engine refuses the node.
  static std::shared_ptr<PCMPlayer> make(AudioEngine& engine, std::uint32_t channels,
                                         double sampleRate, double maxLatency, Control control = {},
                                         const Clock& clock = Clock::system());
  ~PCMPlayer();
  PCMPlayer(const PCMPlayer&) = delete;
  PCMPlayer& operator=(const PCMPlayer&) = delete;

  // Wants playback; starts at once when enough is queued.
  void start();
  // Stops playback and forgets what was queued; returns once the node has stopped. Never call
  // it on the control queue or the engine's thread.
  void stop();
  // Decodes and schedules one packet, or counts it as undecodable. One caller at a time.
  void enqueue(const AudioPacket& packet);
  // The admission of one decoded buffer; buffers of another format are ignored.
  void schedule(AudioBuffer buffer);

  float volume() const;
  void setVolume(float volume);
  std::string diagnostics() const;

  // The frame quantities, derived from the rate.
  std::int64_t minimumTarget() const { return minimumTarget_; }
  std::int64_t maximumTarget() const { return maximumTarget_; }
  std::int64_t step() const { return step_; }
  std::int64_t maxLatencyFrames() const { return maxLatencyFrames_; }
  // The state the jitter buffer works on, read under its lock.
  std::int64_t queuedFrames() const;
  std::int64_t targetFrames() const;
  std::int64_t underruns() const;
  bool primed() const;
  std::int64_t decodedCount() const { return decodedCount_.load(); }
  std::int64_t failedCount() const { return failedCount_.load(); }

  // The 20 ms tail that covers an underrun: a mirrored loop over the last buffer's final 5 ms
  // fading out along a squared ramp; nothing for an empty buffer.
  static std::optional<AudioBuffer> concealment(const AudioBuffer& last);
  // A copy whose first 5 ms rise linearly from 0.
  static AudioBuffer fadedIn(const AudioBuffer& buffer);

private:
  PCMPlayer(std::shared_ptr<PlayerNode> node, std::uint32_t channels, double sampleRate,
            double maxLatency, Control control, const Clock& clock);
  void bufferFinished(std::int64_t frames);
  void playIfNeeded();
  void afterUnderrun(std::shared_ptr<const AudioBuffer> concealed);
  void pauseIfIdle();
  void onControl(void (PCMPlayer::*method)());

  const std::uint32_t channels_;
  const double sampleRate_;
  std::shared_ptr<PlayerNode> node_;
  Control control_;
  const Clock& clock_;
  const std::int64_t maxLatencyFrames_;
  const std::int64_t minimumTarget_;
  const std::int64_t maximumTarget_;
  const std::int64_t step_;

  mutable std::mutex lock_;
  std::int64_t queuedFrames_ = 0;
  std::int64_t targetFrames_;
  bool wantsToPlay_ = false;
  bool primed_ = false;
  Duration lastChange_;
  std::int64_t underruns_ = 0;
  std::shared_ptr<const AudioBuffer> lastBuffer_;

  // Used on the caller's thread only, read anywhere.
  std::atomic<std::int64_t> decodedCount_{0};
  std::atomic<std::int64_t> failedCount_{0};
  AudioPacketDecoder packetDecoder_;
};

} // namespace tamberlyn
