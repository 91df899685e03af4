#pragma once
// The computer's sound as the stream sends it: the platform's mixed 48 kHz stereo, encoded to
// Opus at 64 kb/s on the audio queue. Sound waits for the encoder in a bounded buffer: when the
// encoder falls behind by more than `maximumBacklogFrames`, the oldest sound is dropped.
#include "host/capture/screen_streamer.h"
#include "platform/system_audio_capture.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tamberlyn {

class OpusEncoder;

class OpusSoundSource final : public SoundCaptureSource,
                              public std::enable_shared_from_this<OpusSoundSource> {
public:
  static constexpr std::int32_t bitRate = 64'000;
  static constexpr std::size_t maximumBacklogFrames = 24'000; // 0.5 s

  // Nothing when the Opus encoder cannot be made: the stream then has no sound.
  static std::shared_ptr<OpusSoundSource> create(std::shared_ptr<SystemAudioCapture> capture,
                                                 std::shared_ptr<Executor> audioQueue);
  ~OpusSoundSource() override;

  bool start(std::function<void(const AudioPacket&)> onPacket) override;
  void stop() override;

  // How much sound was dropped because the encoder fell behind (frames).
  std::size_t droppedFrames() const;

private:
  OpusSoundSource(std::shared_ptr<SystemAudioCapture> capture, std::shared_ptr<Executor> queue,
                  std::unique_ptr<OpusEncoder> encoder);
  void sound(const float* interleaved, std::size_t frames);
  void drain();

  std::shared_ptr<SystemAudioCapture> capture_;
  std::shared_ptr<Executor> queue_;
  std::unique_ptr<OpusEncoder> encoder_; // audio queue only
  std::function<void(const AudioPacket&)> onPacket_;
  mutable std::mutex mutex_;
  std::vector<float> pending_; // interleaved stereo
  bool drainPosted_ = false;
  std::size_t dropped_ = 0;
};

} // namespace tamberlyn
