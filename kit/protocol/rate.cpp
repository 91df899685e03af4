/*
 * Adapts a sender's target bit rate and measures what the receiver confirms. On the control side,
 * congestion and limit lower the rate and tick raises it; the first two share one decrease timer
 * and both postpone the next increase. On the measuring side, didSend queues running totals that
 * didDeliver retires, keeping recent samples and busy-link throughputs for the const queries. A
 * nullopt from a rate change means the rate stayed put. Times must not go backwards between calls,
 * since ages are plain differences.
 */
#include "kit/protocol/rate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace tamberlyn {

namespace {

constexpr double decreaseInterval = 0.5;
constexpr double decreaseFactor = 0.75;
constexpr double quietBeforeIncrease = 2.0;
constexpr double increaseInterval = 1.0;
constexpr double startupGrowth = 1.5;
constexpr double steadyGrowth = 1.1;
constexpr std::string_view labelUnit = " Mbps";

// A busy window closes after 0.3 s; the bound sits just below so that reports spaced 0.3 s apart
// in floating point still close it.
constexpr double busyWindow = 0.299999;
constexpr double busyRateAge = 3.0;
constexpr double sampleAge = 1.0;
constexpr double minimumSampleSpan = 0.5;

// Truncates toward zero, saturating instead of overflowing for values outside 64 bits.
std::int64_t truncated(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) {
    return 0;
  }
  constexpr double limit = 9223372036854775808.0; // 2^63
  // 2^63 is exact as a double while the largest int64 is not, hence >= here; -2^63 itself fits,
  // hence the strict < below.
  if (value >= limit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < -limit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

} // namespace

BitrateController::BitrateController(std::int64_t minimum, std::int64_t maximum, std::int64_t start)
    : minimum_(minimum), maximum_(std::max(maximum, minimum)),
      bitRate_(std::min(std::max(start, minimum_), maximum_)) {}

std::optional<std::int64_t> BitrateController::congestion(double at) {
  // Recorded even when no decrease follows, so a signal inside the 0.5 s gap still holds back
  // tick.
  lastCongestion_ = at;
  startingUp_ = false;
  if (at - lastDecrease_ < decreaseInterval) {
    return std::nullopt;
  }
  const std::int64_t candidate =
      std::max(minimum_, truncated(static_cast<double>(bitRate_) * decreaseFactor));
  if (candidate == bitRate_) {
    return std::nullopt;
  }
  bitRate_ = candidate;
  lastDecrease_ = at;
  return candidate;
}

std::optional<std::int64_t> BitrateController::limit(std::int64_t to, double at) {
  lastCongestion_ = at;
  startingUp_ = false;
  if (at - lastDecrease_ < decreaseInterval) {
    return std::nullopt;
  }
  // A `to` below the minimum gives the minimum; one above the current rate gives the current rate,
  // so nothing changes.
  const std::int64_t candidate = std::max(minimum_, std::min(to, bitRate_));
  if (candidate >= bitRate_) {
    return std::nullopt;
  }
  bitRate_ = candidate;
  lastDecrease_ = at;
  return candidate;
}

std::optional<std::int64_t> BitrateController::tick(double at,
                                                    std::optional<std::int64_t> ceiling) {
  const std::int64_t top = std::min(std::max(ceiling.value_or(maximum_), minimum_), maximum_);
  // The negated >= also refuses NaN times. A rate already above the ceiling is left there, not
  // lowered.
  if (!(at - lastCongestion_ >= quietBeforeIncrease) || !(at - lastIncrease_ >= increaseInterval) ||
      bitRate_ >= top) {
    return std::nullopt;
  }
  const double factor = startingUp_ ? startupGrowth : steadyGrowth;
  // The added 1 lets small rates grow: 5 at factor 1.1 truncates back to 5, then becomes 6.
  const double grown = std::trunc(static_cast<double>(bitRate_) * factor) + 1.0;
  // Compared as doubles first so that a rate near the 64-bit limit cannot overflow.
  bitRate_ = grown >= static_cast<double>(top) ? top : std::min(truncated(grown), top);
  lastIncrease_ = at;
  return bitRate_;
}

std::string BitrateController::label() const {
  char buffer[64];
  const double megabits = static_cast<double>(bitRate_) / 1'000'000.0;
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, megabits, std::chars_format::fixed, 1);
  std::string text(buffer, result.ptr);
  text += labelUnit;
  return text;
}

void DeliveryTracker::didSend(std::int64_t bytes, double at) {
  sent_ += bytes;
  pending_.push_back({sent_, at});
}

void DeliveryTracker::didDeliver(std::int64_t totalBytes, double at) {
  hasReports_ = true;
  // Clamped between the last confirmed total and sent_: with 5000 sent and 3000 delivered, a
  // report of 2000 counts as 3000 and one of 9000 as 5000.
  const std::int64_t confirmed = std::min(std::max(totalBytes, delivered_), sent_);

  bool anchorKept = false;
  if (busyAnchor_) {
    const double elapsed = at - busyAnchor_->time;
    if (elapsed >= busyWindow) {
      // 50,000 bytes confirmed over 0.5 s give 800,000 bit/s.
      busyRates_.push_back(
          {at, static_cast<double>(confirmed - busyAnchor_->delivered) * 8.0 / elapsed});
      busyAnchor_.reset();
    } else {
      anchorKept = true;
    }
  }
  // An unfinished window is dropped once the backlog falls to busyBytes_, as its rate would no
  // longer reflect a busy link; after a closed window, a new one starts here if the backlog
  // remains.
  if (sent_ - confirmed <= busyBytes_) {
    busyAnchor_.reset();
  } else if (!anchorKept) {
    busyAnchor_ = BusyAnchor{at, confirmed};
  }
  std::erase_if(busyRates_, [at](const BusyRate& rate) { return at - rate.time > busyRateAge; });

  delivered_ = confirmed;
  // A send stays pending until its last byte is confirmed, so lag also counts partly delivered
  // sends.
  while (!pending_.empty() && pending_.front().end <= delivered_) {
    pending_.pop_front();
  }
  samples_.push_back({at, delivered_});
  std::erase_if(samples_, [at](const Sample& sample) { return at - sample.time > sampleAge; });
}

std::optional<std::int64_t> DeliveryTracker::capacityBitRate() const {
  if (busyRates_.empty()) {
    return std::nullopt;
  }
  std::vector<double> rates;
  rates.reserve(busyRates_.size());
  for (const auto& rate : busyRates_) {
    rates.push_back(rate.bitsPerSecond);
  }
  // An even count takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
  const auto middle = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
  std::nth_element(rates.begin(), middle, rates.end());
  return truncated(*middle);
}

std::optional<std::int64_t> DeliveryTracker::deliveredBitRate() const {
  if (samples_.empty()) {
    return std::nullopt;
  }
  const double span = samples_.back().time - samples_.front().time;
  if (!(span >= minimumSampleSpan)) {
    return std::nullopt;
  }
  return truncated(static_cast<double>(samples_.back().bytes - samples_.front().bytes) * 8.0 /
                   span);
}

double DeliveryTracker::lag(double at) const {
  if (!hasReports_ || pending_.empty()) {
    return 0;
  }
  return std::max(0.0, at - pending_.front().time);
}

double DeliveryTracker::drainTime(std::int64_t atBitRate) const {
  if (atBitRate <= 0) {
    return 0;
  }
  return static_cast<double>(inFlight()) * 8.0 / static_cast<double>(atBitRate);
}

} // namespace tamberlyn
