/*
 * Steps two rate-control classes through scripted moments and compares their answers with exact
 * figures. Time is passed in as plain seconds, so nothing sleeps. BitrateController holds one rate
 * inside a range: congestion and limit lower it, tick raises it, and each returns the new rate, or
 * nothing when the rate stays. DeliveryTracker totals the bytes sent and delivered and derives
 * lag, capacity and drain time from them. Calls within a test build on one another, so their order
 * and times matter.
 */
#include "kit/protocol/rate.h"
#include "tests/support/decimal_comma_locale.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

TEST(BitrateController, ConstructionClampsIntoRange) {
  struct Case {
    std::int64_t minimum, maximum, start, expectedMaximum, expectedRate;
  };
  // The maximum is settled first and the start is then clamped to the result: with minimum
  // 1,500,000 and maximum 1,000,000 the maximum rises to 1,500,000, and the start of 5,000,000
  // comes down to it.
  const std::vector<Case> cases{
      {1'500'000, 1'000'000, 5'000'000, 1'500'000, 1'500'000}, // maximum below minimum
      {800'000, 4'000'000, 12'000'000, 4'000'000, 4'000'000},  // start above maximum
      {800'000, 4'000'000, 100, 4'000'000, 800'000},           // start below minimum
      {800'000, 4'000'000, 2'000'000, 4'000'000, 2'000'000},
  };
  for (const auto& c : cases) {
    const BitrateController controller(c.minimum, c.maximum, c.start);
    EXPECT_EQ(controller.maximum(), c.expectedMaximum);
    EXPECT_EQ(controller.bitRate(), c.expectedRate);
    EXPECT_TRUE(controller.startingUp());
    // Minus infinity stands for no decrease yet, so the half-second spacing cannot hold back the
    // first one.
    EXPECT_TRUE(std::isinf(controller.lastDecrease()) && controller.lastDecrease() < 0);
  }
}

TEST(BitrateController, CongestionLowersByAQuarterAtMostEveryHalfSecond) {
  BitrateController controller(100'000, 10'000'000, 4'000'000);
  EXPECT_EQ(controller.congestion(10.0), 3'000'000);
  EXPECT_FALSE(controller.startingUp());
  // 0.3 s later: nothing applied, but the signal still postpones increases.
  EXPECT_EQ(controller.congestion(10.3), std::nullopt);
  EXPECT_EQ(controller.bitRate(), 3'000'000);
  EXPECT_EQ(controller.lastCongestion(), 10.3);
  EXPECT_EQ(controller.lastDecrease(), 10.0);
  // Growth waits two seconds after the last congestion signal at 10.3, not after the decrease at
  // 10.0. At 12.2 only 1.9 s have passed; at 12.3 the rate becomes 3,000,000 × 1.1 + 1 =
  // 3,300,001.
  EXPECT_EQ(controller.tick(12.2), std::nullopt);
  EXPECT_EQ(controller.tick(12.3), 3'300'001);
  EXPECT_EQ(controller.congestion(12.8), 2'475'000);
}

TEST(BitrateController, CongestionAtTheFloorLeavesLastDecreaseAlone) {
  BitrateController controller(1'000'000, 4'000'000, 1'200'000);
  // Three quarters of 1,200,000 is 900,000, so the minimum of 1,000,000 applies. The second signal
  // can lower nothing and returns nothing, yet it still moves lastCongestion to 5.0.
  EXPECT_EQ(controller.congestion(1.0), 1'000'000);
  EXPECT_EQ(controller.congestion(5.0), std::nullopt);
  EXPECT_EQ(controller.lastDecrease(), 1.0);
  EXPECT_EQ(controller.lastCongestion(), 5.0);
}

TEST(BitrateController, LimitOnlyLowersAndEndsStartup) {
  BitrateController controller(800'000, 12'000'000, 4'000'000);
  EXPECT_EQ(controller.limit(5'000'000, 1.0), std::nullopt);
  EXPECT_FALSE(controller.startingUp());
  EXPECT_EQ(controller.lastCongestion(), 1.0);
  // Allowed only 0.2 s after the previous limit, because that one lowered nothing and the spacing
  // counts from real decreases.
  EXPECT_EQ(controller.limit(2'000'000, 1.2), 2'000'000);
  EXPECT_EQ(controller.limit(1'000'000, 1.5), std::nullopt); // within 0.5 s of the decrease
  EXPECT_EQ(controller.limit(100, 1.7), 800'000);            // never below the floor
}

TEST(BitrateController, TickGrowthAndCeilings) {
  struct Case {
    const char* name;
    bool congested;
    std::optional<std::int64_t> ceiling;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases{
      {"starting up grows by half", false, std::nullopt, 1'500'001},
      {"after congestion grows by a tenth", true, std::nullopt, 1'100'001},
      {"ceiling caps growth", false, 1'200'000, 1'200'000},
      {"ceiling at the rate holds", false, 1'000'000, std::nullopt},
      {"ceiling below minimum holds at the floor", false, 10, std::nullopt},
      {"ceiling above maximum uses maximum", false, 50'000'000, 1'500'001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Minimum and start are equal, so a ceiling of 10 is raised to 1,000,000, meets the current
    // rate and leaves nothing to add. The tick at 10.0 lies well past the two-second wait after
    // congestion at 0.0, so the congested row shows slower growth rather than a pause.
    BitrateController controller(1'000'000, 20'000'000, 1'000'000);
    if (c.congested) {
      controller.congestion(0.0); // at the floor: no decrease, startup ends
    }
    EXPECT_EQ(controller.tick(10.0, c.ceiling), c.expected);
  }
  BitrateController capped(1'000'000, 1'400'000, 1'000'000);
  EXPECT_EQ(capped.tick(0.0), 1'400'000);
  EXPECT_EQ(capped.tick(5.0), std::nullopt);
}

TEST(BitrateController, IncreasesAtMostOnceASecond) {
  BitrateController controller(100'000, 100'000'000, 1'000'000);
  EXPECT_EQ(controller.tick(0.0), 1'500'001);
  EXPECT_EQ(controller.tick(0.9), std::nullopt);
  // 1,500,001 × 1.5 + 1 is 2,250,002.5, cut to 2,250,002. The refused tick at 0.9 does not restart
  // the one-second wait.
  EXPECT_EQ(controller.tick(1.0), 2'250'002);
  EXPECT_TRUE(controller.startingUp());
}

TEST(BitrateController, HugeRatesSaturateInsteadOfOverflowing) {
  BitrateController controller(1, INT64_MAX, 7'000'000'000'000'000'000);
  // Growth by half would give 10.5 × 10^18, above the largest signed 64-bit value of about 9.22 ×
  // 10^18.
  EXPECT_EQ(controller.tick(0.0), INT64_MAX);
}

TEST(BitrateController, LabelIsOneDecimalWhateverTheLocale) {
  // A decimal-comma locale must not change the text.
  const testing::DecimalCommaLocale locale;
  if (locale.chosen().empty()) {
    if (testing::DecimalCommaLocale::missingFails())
      FAIL() << "no locale with a decimal comma is installed";
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  // Proves that the locale really took effect; otherwise the labels below could pass without
  // testing anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  struct Case {
    std::int64_t rate;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{12'500'000, "12.5 Mbps"},
                                         {4'000'000, "4.0 Mbps"},
                                         {800'000, "0.8 Mbps"},
                                         {1'449'999, "1.4 Mbps"},
                                         {0, "0.0 Mbps"}}) {
    EXPECT_EQ(BitrateController(0, c.rate, c.rate).label(), c.text);
  }
}

TEST(DeliveryTracker, ReportsAreClampedBetweenDeliveredAndSent) {
  DeliveryTracker tracker;
  tracker.didSend(1000, 0.0);
  tracker.didSend(1000, 0.1);
  // 1,500 bytes cover the first send and half of the second; a send stays pending until all its
  // bytes are delivered.
  tracker.didDeliver(1500, 0.2);
  EXPECT_EQ(tracker.delivered(), 1500);
  EXPECT_EQ(tracker.pending().size(), 1u);
  tracker.didDeliver(900, 0.3); // older report: count stays
  EXPECT_EQ(tracker.delivered(), 1500);
  EXPECT_EQ(tracker.samples().size(), 2u);
  tracker.didDeliver(99'999, 0.4); // past what was sent
  EXPECT_EQ(tracker.delivered(), 2000);
  EXPECT_TRUE(tracker.pending().empty());
  EXPECT_EQ(tracker.inFlight(), 0);
}

TEST(DeliveryTracker, LagIsZeroBeforeReportsThenAgeOfOldestPending) {
  DeliveryTracker tracker;
  tracker.didSend(5'000'000, 1.0);
  tracker.didSend(1000, 2.0);
  EXPECT_EQ(tracker.lag(10.0), 0.0);
  tracker.didDeliver(5'000'000, 3.0);
  // The first send is fully delivered, so the oldest pending one left at 2.0 and its age at 10.0
  // is 8 s.
  EXPECT_DOUBLE_EQ(tracker.lag(10.0), 8.0);
  EXPECT_EQ(tracker.lag(1.0), 0.0); // never negative
  tracker.didDeliver(5'001'000, 3.5);
  EXPECT_EQ(tracker.lag(10.0), 0.0);
}

TEST(DeliveryTracker, CapacityComesOnlyFromBusyWindows) {
  DeliveryTracker tracker;
  // Idle link: backlog never above busyBytes, so no measurement.
  tracker.didSend(10'000, 0.0);
  tracker.didDeliver(10'000, 0.5);
  tracker.didDeliver(10'000, 1.0);
  EXPECT_EQ(tracker.capacityBitRate(), std::nullopt);

  tracker.didSend(1'000'000, 1.0);
  tracker.didDeliver(10'000, 1.0); // busy: anchor at 1.0
  ASSERT_TRUE(tracker.busyAnchor().has_value());
  tracker.didDeliver(50'000, 1.25); // window still open, anchor kept
  EXPECT_EQ(tracker.busyAnchor()->time, 1.0);
  tracker.didDeliver(135'000, 1.5); // 125,000 bytes in 0.5 s = 2 Mbit/s
  ASSERT_EQ(tracker.busyRates().size(), 1u);
  EXPECT_EQ(tracker.capacityBitRate(), 2'000'000);
  EXPECT_EQ(tracker.busyAnchor()->time, 1.5);      // still busy: a new window starts
  tracker.didDeliver(322'500, 2.0);                // 3 Mbit/s
  EXPECT_EQ(tracker.capacityBitRate(), 3'000'000); // upper of two
  tracker.didDeliver(385'000, 2.5);                // 1 Mbit/s
  EXPECT_EQ(tracker.capacityBitRate(), 2'000'000); // middle of three
  // The 625,000 bytes since 2.5 also yield a rate, which joins the one measured at 2.5; those from
  // 1.5 and 2.0 are 3.75 and 3.25 s old and go. With all 1,010,000 bytes delivered, no backlog is
  // left to anchor a new window.
  tracker.didDeliver(1'010'000, 5.25);             // rates older than 3 s leave
  EXPECT_EQ(tracker.busyRates().size(), 2u);
  EXPECT_EQ(tracker.busyAnchor(), std::nullopt); // backlog gone
}

TEST(DeliveryTracker, DeliveredRateNeedsHalfASecondOfSamples) {
  DeliveryTracker tracker;
  tracker.didSend(10'000'000, 0.0);
  tracker.didDeliver(0, 0.0);
  EXPECT_EQ(tracker.deliveredBitRate(), std::nullopt);
  tracker.didDeliver(100'000, 0.4);
  EXPECT_EQ(tracker.deliveredBitRate(), std::nullopt);
  tracker.didDeliver(125'000, 0.5);
  EXPECT_EQ(tracker.deliveredBitRate(), 2'000'000);
  tracker.didDeliver(325'000, 1.45); // the samples at 0.0 and 0.4 have aged out
  EXPECT_EQ(tracker.samples().size(), 2u);
  // 1,600,000 bits over 0.95 s is about 1,684,210.5, and the fraction is dropped.
  EXPECT_EQ(tracker.deliveredBitRate(), 1'684'210); // 200,000 bytes over 0.95 s
}

TEST(DeliveryTracker, DrainTime) {
  DeliveryTracker tracker;
  tracker.didSend(100'000, 0.0);
  EXPECT_DOUBLE_EQ(tracker.drainTime(800'000), 1.0);
  EXPECT_EQ(tracker.drainTime(0), 0.0);
  EXPECT_EQ(tracker.drainTime(-5), 0.0);
  tracker.setBusyBytes(1);
  EXPECT_EQ(tracker.busyBytes(), 1);
}

} // namespace
} // namespace tamberlyn
