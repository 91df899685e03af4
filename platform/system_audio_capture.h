#pragma once
// The computer's own sound as its programs play it (never the host's own playback), mixed to
// 48 kHz stereo float. Blocks arrive on the capture's own thread; the receiver hands them on.
#include <cstddef>
#include <functional>

namespace tamberlyn {

class SystemAudioCapture {
public:
  static constexpr double sampleRate = 48'000;
  static constexpr unsigned channels = 2;

  virtual ~SystemAudioCapture() = default;
  // `onSound` gets interleaved stereo frames. False when no sound can be captured.
  virtual bool start(std::function<void(const float* interleaved, std::size_t frames)> onSound) = 0;
  virtual void stop() = 0;
};

} // namespace tamberlyn
