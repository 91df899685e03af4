#pragma once
// The audio kit's playback engine on PulseAudio: the engine is a client connection with its
// threaded loop, each player node one playback stream to the default sink. A node keeps its
// scheduled buffers in order and writes them as the server asks for sound; a buffer completes
// when its last frame is written to the server (handed over, not yet heard). Pause stops the
// writing, so the little the server holds plays out; stop drops the buffers without completions
// and flushes the server's. A dead server makes every call throw AudioEngineError; nothing waits
// longer than the client's deadline.
#include "kit/media/audio_engine.h"
#include "platform/linux/pulse_audio_client.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class PulseAudioEngine final : public AudioEngine,
                               public std::enable_shared_from_this<PulseAudioEngine> {
public:
  struct Options {
    PulseAudioClient::Options client;
    // How much sound the server holds ahead of playing (its target length).
    Duration serverBuffer = std::chrono::milliseconds(40);
    // Connected streams take their name from this.
    std::string streamName = "Tamberlyn Host";
  };

  static std::shared_ptr<PulseAudioEngine> make(Options options);
  ~PulseAudioEngine() override;

  std::shared_ptr<PlayerNode> attachPlayer(double sampleRate, std::uint32_t channels) override;
  // Connects to the server and opens the streams of the attached nodes; throws AudioEngineError.
  void start() override;
  void stop() override;
  bool isRunning() const override;
  // The default sink's format; none without a server or a default sink.
  OutputFormat outputFormat() override;
  // The first sink becomes the default when none is set.
  void enableOutput() override;

  class Node;

private:
  explicit PulseAudioEngine(Options options) : options_(std::move(options)) {}
  std::shared_ptr<PulseAudioClient> connectedClient() const;
  // A short-lived client for questions asked while the engine is stopped.
  std::shared_ptr<PulseAudioClient> anyClient() const;

  Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<PulseAudioClient> client_;
  std::vector<std::weak_ptr<Node>> nodes_;
};

} // namespace tamberlyn
