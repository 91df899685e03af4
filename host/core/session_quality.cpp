/*
 * Steers how fast screen video is encoded and sent, judged by what the other side reports as
 * delivered. Paced sends and delivery reports feed `delivery_`; a report from an authorized
 * session then sets the link's pacing, lowers the bit rate when delivery lags and holds or
 * releases the streamer. Apart from that, a one-second timer moves the bit rate, trades resolution
 * against it, sends the resulting quality over the link and gives up when the lag grows too long.
 * Both paths share `bitrate_`, `lastCongestion_` and the remembered capacity. Until
 * `startRateControl` has made the controller, the window and pacing work from measured capacity or
 * a start rate.
 */
#include "host/core/session_quality.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace tamberlyn {

namespace {

// As a start time this means "never happened": the time since the last congestion comes out
// infinite and `poorUntil_` lies in the past, so a new session isn't taken for a congested one.
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr std::string_view tooSlowPrefix = "Nothing got through for ";
constexpr std::string_view tooSlowSuffix =
    " seconds. Tamberlyn will reconnect when the network recovers.";
constexpr std::string_view deliveryLogFormat =
    "capacity {} delivered {} bitrate {} min {} inFlight {} window {} lag {}";

// The scale one step down (indexed by "above 0.75") and one step up (indexed by "below 0.75").
constexpr std::array<double, 2> scaleDown = {0.5, 0.75};
constexpr std::array<double, 2> scaleUp = {1.0, 0.75};

const Log& deliveryLog() {
  static const Log log("delivery");
  return log;
}

std::int64_t truncated(double value) {
  return static_cast<std::int64_t>(value);
}

// A controller starting afresh at `rate` between `minimum` and `maximum`.
BitrateController freshController(std::int64_t minimum, std::int64_t maximum, std::int64_t rate) {
  // Raising the top to at least `minimum` keeps the range from inverting when a stream's maximum
  // is below the floor; the rate is then clamped into it.
  const std::int64_t top = std::max(minimum, maximum);
  return BitrateController(minimum, top, std::min(std::max(rate, minimum), top));
}

} // namespace

// The object must be owned by a shared_ptr, because its timers capture `weak_from_this()`.
std::shared_ptr<SessionQuality> SessionQuality::create(std::shared_ptr<Executor> queue,
                                                       std::shared_ptr<FramedConnection> link,
                                                       Duration started, Hooks hooks) {
  return std::shared_ptr<SessionQuality>(
      new SessionQuality(std::move(queue), std::move(link), started, std::move(hooks)));
}

SessionQuality::SessionQuality(std::shared_ptr<Executor> queue,
                               std::shared_ptr<FramedConnection> link, Duration started,
                               Hooks hooks)
    : queue_(std::move(queue)), link_(std::move(link)), started_(started), hooks_(std::move(hooks)),
      lastCongestion_(minusInfinity), poorUntil_(minusInfinity) {}

double SessionQuality::now() const {
  return toSeconds(queue_->clock().monotonic() - started_);
}

// The bytes allowed in flight: 70 ms of the current rate, but at least 8000. At 4,000,000 bit/s
// that is 500,000 bytes/s * 0.07 = 35,000 bytes.
std::int64_t SessionQuality::pacingWindow() const {
  return std::max<std::int64_t>(8000,
                                truncated(static_cast<double>(currentBitRate()) * 0.125 * 0.07));
}

std::optional<std::int64_t> SessionQuality::rememberedCapacity(double at) const {
  if (auto capacity = delivery_.capacityBitRate())
    return capacity;
  // Bridges gaps in the measurement: the last known capacity still counts for under ten seconds.
  if (lastCapacity_ && at - lastCapacity_->time < 10.0)
    return lastCapacity_->rate;
  return std::nullopt;
}

// Measured or remembered capacity wins over the controller's own rate. Without it, a remote
// network is held to 1.2 times what was delivered, but not below 400,000: 1,000,000 delivered
// allows at most 1,200,000.
std::int64_t SessionQuality::currentBitRate() const {
  if (auto capacity = rememberedCapacity(now()))
    return *capacity;
  std::int64_t rate = bitrate_ ? bitrate_->bitRate() : remoteStartCap;
  if (network == NetworkHint::remote) {
    if (auto delivered = delivery_.deliveredBitRate(); delivered && *delivered > 0)
      rate = std::min(rate, std::max<std::int64_t>(400'000, truncated(*delivered * 1.2)));
  }
  return rate;
}

// An empty `rate` means the controller has nothing to change, so the streamer is left alone.
void SessionQuality::setBitRate(std::optional<std::int64_t> rate) {
  if (!rate || !hooks_.currentStreamer)
    return;
  if (auto streamer = hooks_.currentStreamer())
    streamer->setBitRate(*rate);
}

void SessionQuality::startRateControl(const std::shared_ptr<ScreenStreamer>& streamer, bool remote,
                                      std::int64_t maximum) {
  // The streamer may have been replaced or the session ended by the time this runs; a stale one
  // must not restart the timer.
  if (!authorized() || ended() || !hooks_.currentStreamer || hooks_.currentStreamer() != streamer)
    return;
  const std::int64_t floor = remote ? remoteFloor : localFloor;
  baseMinimumBitRate_ = floor;
  const std::int64_t cap = remote ? remoteStartCap : localStartCap;
  bitrate_ = freshController(floor, maximum, std::min(cap, maximum));
  qualityTimer_ = queue_->every(std::chrono::seconds(1), std::chrono::seconds(1), Duration::zero(),
                                [weak = weak_from_this()] {
                                  if (auto self = weak.lock())
                                    self->qualityTick();
                                });
}

void SessionQuality::stopRateControl() {
  qualityTimer_.cancel();
  bitrate_.reset();
  resolutionScale_ = 1.0;
}

// `cancelTimer_` is left running, so a connection already given up is still cancelled after this,
// as long as the object lives.
void SessionQuality::stop() {
  qualityTimer_.cancel();
  followUp_.cancel();
}

void SessionQuality::delivered(std::int64_t screenBytes) {
  if (!authorized())
    return;
  // The busy threshold follows the window, so it is set before the report is counted;
  // `adaptToDelivery` comes last because it reads the updated figures.
  delivery_.setBusyBytes(std::max<std::int64_t>(4000, pacingWindow() / 2));
  delivery_.didDeliver(screenBytes, now());
  adaptToDelivery();
}

void SessionQuality::pacedSend(FrameType type, std::int64_t bytes) {
  // Only screen video is paced and measured.
  if (type == FrameType::screenVideo)
    delivery_.didSend(bytes, now());
}

bool SessionQuality::canSendMore(FrameType) const {
  if (!authorized())
    return false;
  const std::int64_t inFlight = delivery_.sent() - delivery_.delivered();
  if (delivery_.hasReports())
    return inFlight < pacingWindow();
  // If no report has come two seconds after the first screen frame, the in-flight limit is
  // dropped, since without reports the count can't go down.
  if (firstScreenSentAt_ && now() - *firstScreenSentAt_ > 2.0)
    return true;
  return inFlight < unreportedInFlightLimit;
}

void SessionQuality::firstScreenFrameSent() {
  if (firstScreenSentAt_)
    return;
  firstScreenSentAt_ = now();
  // Without reports nothing else would call `adaptToDelivery`, so this pumps the paced queue just
  // after the two-second limit in `canSendMore` has passed.
  followUp_ = queue_->after(fromSeconds(2.1), [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->adaptToDelivery();
  });
}

// The time is noted even without a controller, as the watchdog reads it. A known capacity of
// 2,000,000 limits the rate to 1,700,000; if there is no measurement or the limit changes nothing,
// the controller takes its own congestion step.
void SessionQuality::noteCongestion() {
  const double at = now();
  lastCongestion_ = at;
  if (!bitrate_)
    return;
  auto capacity = delivery_.capacityBitRate();
  if (!capacity)
    capacity = delivery_.deliveredBitRate();
  std::optional<std::int64_t> rate;
  if (capacity)
    rate = bitrate_->limit(truncated(*capacity * 0.85), at);
  if (!rate)
    rate = bitrate_->congestion(at);
  setBitRate(rate);
}

void SessionQuality::adaptToDelivery() {
  if (ended())
    return;
  const double at = now();
  // Pacing runs 25% above the current rate, leaving room for bursts, and is lifted while there are
  // no reports. It is set before pumping so that the queue goes out at the new pace.
  if (delivery_.hasReports())
    link_->pacingBitRate = truncated(static_cast<double>(currentBitRate()) * 1.25);
  else
    link_->pacingBitRate.reset();
  link_->pumpPaced();

  const double lag = delivery_.lag(at);
  // Two thresholds keep the state from flapping: falling behind starts above 0.7 s and ends below
  // 0.25 s. A lag of 0.5 s counts as congestion on the way up, but not while recovering.
  if (lag > 0.7) {
    laggingBehind_ = true;
    noteCongestion();
  } else if (laggingBehind_) {
    if (lag < 0.25)
      laggingBehind_ = false;
  } else if (lag > 0.4) {
    noteCongestion();
  }

  if (auto capacity = delivery_.capacityBitRate())
    lastCapacity_ = Capacity{*capacity, at};

  // Cutting to 85% only once the rate exceeds 90% leaves a gap that avoids repeated small cuts:
  // with a capacity of 2,000,000, a rate of 1,900,000 drops to 1,700,000.
  if (auto remembered = rememberedCapacity(at);
      remembered && bitrate_ && bitrate_->bitRate() > truncated(*remembered * 0.9)) {
    setBitRate(bitrate_->limit(truncated(*remembered * 0.85), at));
  }

  const bool wanted = laggingBehind_ || link_->pacedQueuedBytes(FrameType::screenVideo) > 0;
  // The streamer hears of changes only, not of every report.
  if (wanted != holdingScreen_) {
    holdingScreen_ = wanted;
    if (hooks_.currentStreamer)
      if (auto streamer = hooks_.currentStreamer())
        streamer->setHolding(wanted);
  }

  if (at - lastDeliveryLog_ > 1.0) {
    lastDeliveryLog_ = at;
    logDelivery(at, lag);
  }
}

void SessionQuality::logDelivery(double at, double lag) {
  (void)at;
  const auto text = [](std::optional<std::int64_t> value) {
    return value ? std::to_string(*value) : std::string("-");
  };
  deliveryLog().debug(deliveryLogFormat, logPublic(text(delivery_.capacityBitRate())),
                      logPublic(text(delivery_.deliveredBitRate())),
                      bitrate_ ? bitrate_->bitRate() : std::int64_t{0},
                      bitrate_ ? bitrate_->minimum() : std::int64_t{0},
                      delivery_.sent() - delivery_.delivered(), pacingWindow(), lag);
}

std::int64_t SessionQuality::framesPerSecond(std::int64_t bitRate, std::int64_t maxFrameRate) {
  // 120 needs both a high rate and a maximum that permits it; 8,000,000 bit/s with a maximum of
  // 120 gives 60.
  if (maxFrameRate >= 120 && bitRate >= 12'000'000)
    return 120;
  const std::int64_t byRate = bitRate >= 4'000'000 ? 60 : bitRate >= 1'500'000 ? 30 : 15;
  return std::min(maxFrameRate, byRate);
}

void SessionQuality::qualityTick() {
  if (!bitrate_ || gaveUp_)
    return;
  const double at = now();
  std::optional<std::int64_t> ceiling;
  if (auto capacity = rememberedCapacity(at))
    ceiling = truncated(*capacity * 0.9);
  setBitRate(bitrate_->tick(at, ceiling));
  // A copy, because the watchdog may replace `bitrate_` while it still compares against the old
  // range.
  const BitrateController snapshot = *bitrate_;
  const bool levelChanged = watchdog(snapshot, at);
  // The watchdog's `giveUp` hook may have ended the session, so nothing more is sent then.
  if (ended() || gaveUp_)
    return;
  ++ticks_;
  // Quality goes out every third tick, or at once when the level changes.
  if (ticks_ % 3 != 0 && !levelChanged)
    return;
  StreamQuality quality;
  quality.bitRate = snapshot.bitRate();
  quality.framesPerSecond = framesPerSecond(snapshot.bitRate(), maxFrameRate);
  quality.limitedByNetwork = snapshot.bitRate() < snapshot.maximum();
  quality.resolutionScale = resolutionScale_;
  quality.level = level_;
  link_->send(ControlMessage::Quality{quality});
  if (hooks_.onQuality)
    hooks_.onQuality(quality);
}

bool SessionQuality::watchdog(const BitrateController& snapshot, double at) {
  const double lag = delivery_.lag(at);
  if (lag > watchdogSeconds) {
    // Reported once: the grant is revoked and the connection goes, so later ticks stay quiet.
    gaveUp_ = true;
    qualityTimer_.cancel();
    std::string message(tooSlowPrefix);
    message += std::to_string(watchdogSeconds);
    message += tooSlowSuffix;
    if (hooks_.giveUp)
      hooks_.giveUp(SessionError::Code::networkTooSlow, message);
    cancelTimer_ = queue_->after(std::chrono::seconds(2), [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->link_->connection()->cancel();
    });
    return false;
  }

  const double since = at - lastCongestion_;
  if (since < 1.5) {
    // Strain means recent congestion with the rate within 10% of its floor, so lowering the rate
    // has little left to give. Congestion at a higher rate leaves both counters as they are.
    if (snapshot.bitRate() <= snapshot.minimum() + snapshot.minimum() / 10) {
      ++strainedSeconds_;
      easySeconds_ = 0;
    }
  } else {
    ++easySeconds_;
    // Strain fades by one per calm tick instead of clearing, so short pauses don't hide a
    // struggling link.
    strainedSeconds_ = std::max<std::int64_t>(0, strainedSeconds_ - 1);
  }

  const auto setScale = [this](double scale) {
    resolutionScale_ = scale;
    if (hooks_.currentStreamer)
      if (auto streamer = hooks_.currentStreamer())
        streamer->setScale(scale);
  };
  if (strainedSeconds_ >= 3 && resolutionScale_ > 0.5) {
    // Steps 1.0 to 0.75 to 0.5. Clearing the strain count makes the next step wait for three more
    // strained ticks.
    const double scale = scaleDown[resolutionScale_ > 0.75 ? 1 : 0];
    setScale(scale);
    strainedSeconds_ = 0;
    // Half scale gets its own floor, which needs a new controller carrying on from the present
    // rate.
    if (scale <= 0.5)
      bitrate_ = freshController(halfScaleFloor, snapshot.maximum(), snapshot.bitRate());
  } else if (easySeconds_ >= 8 && resolutionScale_ < 1.0 &&
             snapshot.bitRate() >= 3 * snapshot.minimum()) {
    setScale(scaleUp[resolutionScale_ < 0.75 ? 1 : 0]);
    easySeconds_ = 0;
    if (snapshot.minimum() < baseMinimumBitRate_)
      bitrate_ = freshController(baseMinimumBitRate_, snapshot.maximum(), snapshot.bitRate());
  }

  // Poor lasts six seconds past the last tick that met the condition, so the level shown doesn't
  // flicker.
  if (lag > 3.0 || (resolutionScale_ <= 0.5 && strainedSeconds_ >= 2))
    poorUntil_ = at + 6.0;

  ConnectionLevel level = ConnectionLevel::good;
  if (poorUntil_ > at)
    level = ConnectionLevel::poor;
  else if (resolutionScale_ < 1.0 || since < 1.5 || snapshot.bitRate() < snapshot.maximum() / 2)
    level = ConnectionLevel::reduced;
  const bool changed = level != level_;
  level_ = level;
  return changed;
}

} // namespace tamberlyn
