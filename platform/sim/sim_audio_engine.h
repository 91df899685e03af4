#pragma once
// A playback engine on virtual time: every tick of its render queue, a playing node consumes one
// tick's worth of frames from its scheduled buffers and runs the completion of each buffer it
// finishes, as a sound card would. Tests read what was scheduled and make calls fail.
#include "kit/media/audio_engine.h"
#include "kit/runtime/executor.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {

class SimAudioEngine;

class SimPlayerNode final : public PlayerNode {
public:
  SimPlayerNode(std::weak_ptr<SimAudioEngine> engine, double sampleRate, std::uint32_t channels);

  void schedule(std::shared_ptr<const AudioBuffer> buffer,
                std::function<void()> completion) override;
  void play() override;
  void pause() override;
  void stop() override;
  bool isPlaying() const override { return playing_; }
  bool engineRunning() const override;
  void setVolume(float volume) override { volume_ = volume; }
  float volume() const override { return volume_; }

  // Consumes `elapsed` worth of frames while playing; the engine calls it every tick.
  void render(Duration elapsed);

  // Every buffer ever scheduled, in order.
  const std::vector<std::shared_ptr<const AudioBuffer>>& history() const { return history_; }
  std::int64_t pendingFrames() const;
  // Frames the node has played (consumed) since it was made.
  std::int64_t playedFrames() const { return played_; }
  int playCount = 0;
  int pauseCount = 0;
  int stopCount = 0;
  // Makes the next calls throw, as a failing sound system would.
  bool failSchedule = false;
  bool failPlay = false;

private:
  struct Scheduled {
    std::shared_ptr<const AudioBuffer> buffer;
    std::function<void()> completion;
    std::size_t offset = 0;
  };
  std::weak_ptr<SimAudioEngine> engine_;
  double sampleRate_;
  std::uint32_t channels_;
  std::deque<Scheduled> pending_;
  std::vector<std::shared_ptr<const AudioBuffer>> history_;
  bool playing_ = false;
  float volume_ = 1;
  std::int64_t played_ = 0;
};

class SimAudioEngine final : public AudioEngine,
                             public std::enable_shared_from_this<SimAudioEngine> {
public:
  // Renders on `renderQueue` every `tick` while running.
  static std::shared_ptr<SimAudioEngine> make(std::shared_ptr<Executor> renderQueue,
                                              Duration tick = std::chrono::milliseconds(5));

  std::shared_ptr<PlayerNode> attachPlayer(double sampleRate, std::uint32_t channels) override;
  void start() override;
  void stop() override;
  bool isRunning() const override { return running_; }
  OutputFormat outputFormat() override { return output; }
  void enableOutput() override;

  const std::vector<std::shared_ptr<SimPlayerNode>>& nodes() const { return nodes_; }
  int startCount = 0;
  int stopCount = 0;
  bool failStart = false;
  // What `outputFormat` reports, and what `enableOutput` turns it into (or throws when absent).
  OutputFormat output{48'000, 2};
  std::optional<OutputFormat> enabledOutput;

private:
  SimAudioEngine(std::shared_ptr<Executor> renderQueue, Duration tick)
      : renderQueue_(std::move(renderQueue)), tick_(tick) {}
  std::shared_ptr<Executor> renderQueue_;
  Duration tick_;
  TimerHandle timer_;
  bool running_ = false;
  std::vector<std::shared_ptr<SimPlayerNode>> nodes_;
};

} // namespace tamberlyn
