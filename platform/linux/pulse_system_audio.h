#pragma once
// The computer's sound from PulseAudio: one record stream per playback stream, through the
// playback stream's own monitor (so a muted sink does not silence it, and the host's own
// playback — the device's microphone — is left out by its process id), each resampled by the
// server to 48 kHz stereo float and mixed every 10 ms. Each stream's backlog is bounded: sound
// that is not taken in time is dropped, never queued without end.
#include "platform/linux/pulse_audio_client.h"
#include "platform/system_audio_capture.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pa_stream;

namespace tamberlyn {

class PulseSystemAudio final : public SystemAudioCapture,
                               public std::enable_shared_from_this<PulseSystemAudio> {
public:
  static constexpr std::size_t mixFrames = 480;        // 10 ms
  static constexpr std::size_t backlogFrames = 48'000; // 1 s per stream at most

  // Nothing when the server cannot be reached.
  static std::shared_ptr<PulseSystemAudio> connect(PulseAudioClient::Options options = {});
  ~PulseSystemAudio() override;

  bool start(std::function<void(const float*, std::size_t)> onSound) override;
  void stop() override;

  // How many playback streams are recorded now (tests).
  std::size_t recordedStreams() const;

  struct Recorder;
  struct RecorderDeleter {
    void operator()(Recorder* recorder) const;
  };

private:
  explicit PulseSystemAudio(std::shared_ptr<PulseAudioClient> client)
      : client_(std::move(client)) {}
  // On the client's loop thread, lock held.
  void consider(std::uint32_t sinkInput);
  void record(std::uint32_t sinkInput);
  void forget(std::uint32_t sinkInput);
  void mixLoop();

  std::shared_ptr<PulseAudioClient> client_;
  std::function<void(const float*, std::size_t)> onSound_;
  mutable std::mutex mutex_; // the recorders' sample queues
  std::map<std::uint32_t, std::unique_ptr<Recorder, RecorderDeleter>> recorders_;
  std::thread mixer_;
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  std::atomic<bool> running_{false};
};

} // namespace tamberlyn
