#pragma once
// Stands in for screen capture in the end-to-end tests: each start reports one encoder and
// succeeds; the test then hands it the video and sound packets the capture would have made,
// from its own thread, and reads back what the session asked of it. Thread-safe throughout.
#include "host/core/services/screen_media.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tamberlyn::testing {

class ScriptedStreamer final : public ScreenStreamer {
public:
  static constexpr std::int64_t derivedBitRate = 20'000'000;

  explicit ScriptedStreamer(Configuration configuration) : configuration_(configuration) {}

  void setCallbacks(Callbacks callbacks) override;
  void start(std::int64_t maxSide, std::optional<DisplayID> display, std::int64_t maxFrameRate,
             bool showsCursor, BitRateAdjuster adjuster,
             std::function<void(std::optional<std::string>)> completion) override;
  void stop(std::function<void()> completion) override;
  std::int64_t maximumBitRate() const override { return derivedBitRate; }
  void setBitRate(std::int64_t bitRate) override;
  void setScale(double) override {}
  void setHolding(bool) override {}
  void requestKeyframe() override;

  // As the capture queues would call them.
  void emitVideo(const VideoPacket& packet);
  void emitAudio(const AudioPacket& packet);

  bool running() const;
  int keyframeRequests() const;
  // The first encoder rate the session allowed, then every later one.
  std::vector<std::int64_t> bitRates() const;

private:
  const Configuration configuration_;
  mutable std::mutex mutex_;
  Callbacks callbacks_;
  bool running_ = false;
  int keyframeRequests_ = 0;
  std::vector<std::int64_t> bitRates_;
};

// The factory the host is given; keeps every streamer it made. The factory shares its state, so
// it may outlive this object.
class ScriptedStreamers {
public:
  ScreenStreamerFactory factory(ScreenStreamer::Configuration configuration = {
                                    640, 360, VideoCodec::hevc, std::nullopt});
  // The latest streamer once it is capturing, else nothing.
  std::shared_ptr<ScriptedStreamer> running() const;

private:
  struct Made {
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedStreamer>> streamers;
  };
  std::shared_ptr<Made> made_ = std::make_shared<Made>();
};

} // namespace tamberlyn::testing
