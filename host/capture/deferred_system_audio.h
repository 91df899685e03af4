#pragma once
// The computer's sound for one stream, connected to the sound server when the stream's sound
// starts rather than when the stream is made. A stream is made on the queue that carries every
// session's messages, just before its first picture; connecting there (a thread for the server's
// loop, a socket, the server's handshake) held both up by milliseconds. Sound starts and stops
// on the audio queue, so the connection is made there.
#include "platform/system_audio_capture.h"

#include <functional>
#include <memory>

namespace tamberlyn {

class DeferredSystemAudio final : public SystemAudioCapture {
public:
  // `connect` gives nothing when no sound server answers; the stream then has no sound.
  explicit DeferredSystemAudio(std::function<std::shared_ptr<SystemAudioCapture>()> connect);

  // Connects on the first start only: a stream whose server did not answer stays silent.
  bool start(std::function<void(const float* interleaved, std::size_t frames)> onSound) override;
  void stop() override;

private:
  std::function<std::shared_ptr<SystemAudioCapture>()> connect_;
  std::shared_ptr<SystemAudioCapture> connected_;
};

} // namespace tamberlyn
