#pragma once
// The playback graph the kit's player runs on: an engine the owner starts and stops, and player
// nodes attached to it that play scheduled buffers in order. Backends: PulseAudio
// (platform/linux) and a simulation on virtual time (platform/sim). Failures of the sound system
// are thrown as AudioEngineError; the player checks every call (ExceptionCatcher).
#include "kit/media/audio_buffer.h"

#include <functional>
#include <memory>
#include <stdexcept>

namespace tamberlyn {

class AudioEngineError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class PlayerNode {
public:
  virtual ~PlayerNode() = default;
  // Plays `buffer` after everything scheduled before it. `completion` runs on the engine's own
  // thread once the buffer's last frame has been handed to the sound system (written, not yet
  // heard); buffers that `stop` discards never complete. The buffer must be in the node's format.
  virtual void schedule(std::shared_ptr<const AudioBuffer> buffer,
                        std::function<void()> completion) = 0;
  virtual void play() = 0;
  // Holds the scheduled buffers where they are.
  virtual void pause() = 0;
  // Discards every scheduled buffer, without completions, and stops.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  // Whether the node is attached to an engine that runs.
  virtual bool engineRunning() const = 0;
  virtual void setVolume(float volume) = 0;
  virtual float volume() const = 0;
};

class AudioEngine {
public:
  struct OutputFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
  };

  virtual ~AudioEngine() = default;
  // A node for buffers of this rate and channel count, attached to this engine; it plays once
  // the engine runs.
  virtual std::shared_ptr<PlayerNode> attachPlayer(double sampleRate, std::uint32_t channels) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // The format of the output the engine plays to; 0 Hz and 0 channels when there is none.
  virtual OutputFormat outputFormat() = 0;
  // Turns an output on for a stopped engine (one that has none chosen yet); throws
  // AudioEngineError with the system's status when that fails.
  virtual void enableOutput() = 0;
};

} // namespace tamberlyn
