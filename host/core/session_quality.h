#pragma once
// A host session's rate control while the screen streams: it measures the link from the device's
// delivery reports and the bytes the framed connection hands to the network, paces the screen
// video to that capacity, steers the encoder's bit rate, holds the encoder while frames wait,
// and once a second steps the capture scale and decides the connection level the device shows.
// When nothing has been delivered for 20 s it gives the connection up.
//
// Confined to the session's network queue (the framed connection's queue): every operation is
// called there and its timers run there. Times are session seconds on the monotonic clock, so a
// step of the wall clock can neither trip the watchdog nor freeze the rate logic.
#include "host/core/services/screen_media.h"
#include "kit/protocol/frame.h"
#include "kit/protocol/protocol_records.h"
#include "kit/protocol/rate.h"
#include "kit/runtime/executor.h"
#include "kit/transport/framed_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class SessionQuality final : public std::enable_shared_from_this<SessionQuality> {
public:
  // How long nothing may get through before the session gives up.
  static constexpr int watchdogSeconds = 20;
  // Bits per second: the first rates and floors of a device on a remote or a local network.
  static constexpr std::int64_t remoteStartCap = 4'000'000;
  static constexpr std::int64_t remoteFloor = 800'000;
  static constexpr std::int64_t localStartCap = 12'000'000;
  static constexpr std::int64_t localFloor = 1'500'000;
  // The controller's floor at half scale.
  static constexpr std::int64_t halfScaleFloor = 450'000;
  // What the connection may hold of screen video before a report arrives.
  static constexpr std::int64_t unreportedInFlightLimit = 250'000;

  struct Hooks {
    // The hello was authenticated and the access grant is open and bound to a device.
    std::function<bool()> authorized;
    std::function<bool()> ended;
    // The screen streamer of the current run, if any.
    std::function<std::shared_ptr<ScreenStreamer>()> currentStreamer;
    // A quality report for the controller (the `quality` event); the message went to the device.
    std::function<void(const StreamQuality&)> onQuality;
    // Nothing got through for too long: revoke the grant and close after an `error` with this
    // code and message. The connection itself is cancelled 2 s later by this object.
    std::function<void(SessionError::Code, const std::string&)> giveUp;
  };

  // `started` is the session's origin on the queue clock's monotonic timeline.
  static std::shared_ptr<SessionQuality> create(std::shared_ptr<Executor> queue,
                                                std::shared_ptr<FramedConnection> link,
                                                Duration started, Hooks hooks);

  // Set from the device's hello.
  NetworkHint network = NetworkHint::local;
  std::int64_t maxFrameRate = 60;

  // Capture runs on `streamer`: makes the controller and starts the 1 s quality timer.
  void startRateControl(const std::shared_ptr<ScreenStreamer>& streamer, bool remote,
                        std::int64_t maximum);
  // A new run replaces the current one: the timer and the controller go, the scale is 1.0.
  void stopRateControl();
  // The session ended: every timer stops.
  void stop();

  // The device's cumulative count of screen bytes received.
  void delivered(std::int64_t screenBytes);
  // The framed connection's `onPacedSend`.
  void pacedSend(FrameType type, std::int64_t bytes);
  // The framed connection's `pacingAllows`.
  bool canSendMore(FrameType type) const;
  // The first screen frame was queued: remembered, and the delivery is looked at again 2.1 s on.
  void firstScreenFrameSent();

  std::int64_t currentBitRate() const;
  void noteCongestion();
  void adaptToDelivery();
  void qualityTick();

  // The frame rate the streamer runs at for `bitRate` (the same rule the streamer follows).
  static std::int64_t framesPerSecond(std::int64_t bitRate, std::int64_t maxFrameRate);

  // --- state, for the session and tests ---
  const DeliveryTracker& delivery() const { return delivery_; }
  const std::optional<BitrateController>& bitrate() const { return bitrate_; }
  double resolutionScale() const { return resolutionScale_; }
  ConnectionLevel level() const { return level_; }
  bool holdingScreen() const { return holdingScreen_; }
  bool laggingBehind() const { return laggingBehind_; }
  std::int64_t ticks() const { return ticks_; }
  std::int64_t strainedSeconds() const { return strainedSeconds_; }
  std::int64_t easySeconds() const { return easySeconds_; }
  std::int64_t baseMinimumBitRate() const { return baseMinimumBitRate_; }
  std::optional<double> firstScreenSentAt() const { return firstScreenSentAt_; }
  bool isQualityTimerRunning() const { return qualityTimer_.isArmed(); }
  bool gaveUp() const { return gaveUp_; }
  // 70 ms of bytes at the current rate, at least 8000.
  std::int64_t pacingWindow() const;
  double now() const;

private:
  struct Capacity {
    std::int64_t rate;
    double time;
  };

  SessionQuality(std::shared_ptr<Executor> queue, std::shared_ptr<FramedConnection> link,
                 Duration started, Hooks hooks);

  bool authorized() const { return hooks_.authorized && hooks_.authorized(); }
  bool ended() const { return hooks_.ended && hooks_.ended(); }
  void setBitRate(std::optional<std::int64_t> rate);
  std::optional<std::int64_t> rememberedCapacity(double at) const;
  // Strain, scale steps and level; true when the level changed.
  bool watchdog(const BitrateController& snapshot, double at);
  void logDelivery(double at, double lag);

  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<FramedConnection> link_;
  const Duration started_;
  Hooks hooks_;

  std::optional<BitrateController> bitrate_;
  TimerHandle qualityTimer_;
  TimerHandle followUp_;
  TimerHandle cancelTimer_;
  std::int64_t ticks_ = 0;
  DeliveryTracker delivery_;
  bool holdingScreen_ = false;
  double resolutionScale_ = 1.0;
  double lastCongestion_;
  std::int64_t strainedSeconds_ = 0;
  std::int64_t easySeconds_ = 0;
  ConnectionLevel level_ = ConnectionLevel::good;
  double poorUntil_;
  std::int64_t baseMinimumBitRate_ = localFloor;
  double lastDeliveryLog_ = 0;
  bool laggingBehind_ = false;
  std::optional<Capacity> lastCapacity_;
  std::optional<double> firstScreenSentAt_;
  bool gaveUp_ = false;
};

} // namespace tamberlyn
