#pragma once
// Stream-rate adaptation: the target bit rate of a video sender and the delivery accounting it
// follows. Pure values: the caller passes the time, in seconds on one monotonic timeline of its
// own (seconds since its session started), so a wall-clock step can never freeze or skew them.
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>

namespace tamberlyn {

class BitrateController {
public:
  BitrateController(std::int64_t minimum, std::int64_t maximum, std::int64_t start);

  // A congestion signal: lowers the rate by a quarter, at most every 0.5 s.
  std::optional<std::int64_t> congestion(double at);
  // A cap to a measured capacity: lowers the rate to `to`, never raises it.
  std::optional<std::int64_t> limit(std::int64_t to, double at);
  // Time passing: raises the rate once a second after 2 s without congestion.
  std::optional<std::int64_t> tick(double at, std::optional<std::int64_t> ceiling = std::nullopt);
  // "12.5 Mbps": one decimal, independent of the locale.
  std::string label() const;

  std::int64_t minimum() const { return minimum_; }
  std::int64_t maximum() const { return maximum_; }
  std::int64_t bitRate() const { return bitRate_; }
  double lastDecrease() const { return lastDecrease_; }
  double lastCongestion() const { return lastCongestion_; }
  double lastIncrease() const { return lastIncrease_; }
  bool startingUp() const { return startingUp_; }

  friend bool operator==(const BitrateController&, const BitrateController&) = default;

private:
  static constexpr double never = -std::numeric_limits<double>::infinity();

  std::int64_t minimum_;
  std::int64_t maximum_;
  std::int64_t bitRate_;
  double lastDecrease_ = never;
  double lastCongestion_ = never;
  double lastIncrease_ = never;
  bool startingUp_ = true;
};

class DeliveryTracker {
public:
  struct Pending {
    std::int64_t end; // `sent` just after the send
    double time;
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Sample {
    double time;
    std::int64_t bytes; // confirmed total at that time
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  struct BusyRate {
    double time;
    double bitsPerSecond;
    friend bool operator==(const BusyRate&, const BusyRate&) = default;
  };
  struct BusyAnchor {
    double time;
    std::int64_t delivered;
    friend bool operator==(const BusyAnchor&, const BusyAnchor&) = default;
  };

  static constexpr std::int64_t defaultBusyBytes = 12000;

  void didSend(std::int64_t bytes, double at);
  // One receiver report of its cumulative byte count.
  void didDeliver(std::int64_t totalBytes, double at);

  // Median of the throughputs measured while the link was busy, in bit/s.
  std::optional<std::int64_t> capacityBitRate() const;
  // Throughput over the last second of reports, once they span at least 0.5 s.
  std::optional<std::int64_t> deliveredBitRate() const;
  // Age of the oldest unconfirmed send, in seconds; 0 before the first report.
  double lag(double at) const;
  std::int64_t inFlight() const { return sent_ - delivered_; }
  double drainTime(std::int64_t atBitRate) const;

  std::int64_t sent() const { return sent_; }
  std::int64_t delivered() const { return delivered_; }
  const std::deque<Pending>& pending() const { return pending_; }
  const std::deque<Sample>& samples() const { return samples_; }
  bool hasReports() const { return hasReports_; }
  const std::deque<BusyRate>& busyRates() const { return busyRates_; }
  const std::optional<BusyAnchor>& busyAnchor() const { return busyAnchor_; }
  std::int64_t busyBytes() const { return busyBytes_; }
  void setBusyBytes(std::int64_t bytes) { busyBytes_ = bytes; }

  friend bool operator==(const DeliveryTracker&, const DeliveryTracker&) = default;

private:
  std::int64_t sent_ = 0;
  std::int64_t delivered_ = 0;
  std::deque<Pending> pending_;
  std::deque<Sample> samples_;
  bool hasReports_ = false;
  std::deque<BusyRate> busyRates_;
  std::optional<BusyAnchor> busyAnchor_;
  std::int64_t busyBytes_ = defaultBusyBytes;
};

} // namespace tamberlyn
