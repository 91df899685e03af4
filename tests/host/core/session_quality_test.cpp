/*
 * Drives a SessionQuality through simulated time and checks its bit rate control, pacing, lag
 * detection, watchdog and resolution steps. The fixture joins it to a framed connection over a
 * memory stream and to a fake streamer that records the rates, holds and scales it is given. Tests
 * start rate control, feed in sends, delivery reports or congestion signals, then advance the
 * clock so the one-second tick can act. Results are read from the object, the streamer's records,
 * the hook vectors and the bytes written. Delivery reports carry a running byte total, so each
 * test's figures build on its earlier sends.
 */
#include "host/core/session_quality.h"
#include "kit/protocol/control_message.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/memory_stream.h"
#include "tests/host/core/support/fake_host_services.h"

#include <chrono>
#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Rate control over a framed connection whose far end is a memory stream the test reads.
class SessionQualityTest : public ::testing::Test {
protected:
  // The stream is made ready and the link's queued start work is drained before SessionQuality
  // exists, so tests begin with an open connection. The hooks read the fixture's fields when
  // called, which lets a test flip `authorized` halfway through.
  SessionQualityTest() {
    stream->setStartsReady(true);
    link->start();
    sim.runUntilIdle();
    SessionQuality::Hooks hooks;
    hooks.authorized = [this] { return authorized; };
    hooks.ended = [this] { return ended; };
    hooks.currentStreamer = [this] { return std::shared_ptr<ScreenStreamer>(streamer); };
    hooks.onQuality = [this](const StreamQuality& q) { qualities.push_back(q); };
    hooks.giveUp = [this](SessionError::Code code, const std::string& message) {
      giveUps.push_back({code, message});
    };
    quality = SessionQuality::create(net, link, sim.now(), std::move(hooks));
  }

  // The network hint is set before the start, so the hint and the `remote` argument agree. The
  // streamer passed is the one the currentStreamer hook returns; another one would be turned down.
  void startRate(bool remote, std::int64_t maximum = 20'000'000) {
    quality->network = remote ? NetworkHint::remote : NetworkHint::local;
    quality->startRateControl(streamer, remote, maximum);
  }

  // The quality messages the connection wrote, decoded.
  std::vector<StreamQuality> sentQualities() const {
    std::vector<StreamQuality> found;
    for (const auto& bytes : stream->sentMessages()) {
      // A frame has a five-byte header whose first byte is the type. Shorter writes and other
      // frame types are skipped, so decoding sees only control payloads.
      if (bytes.size() < 5 || bytes[0] != static_cast<std::uint8_t>(FrameType::control))
        continue;
      auto message = ControlCoding::decode(ByteView(bytes).subspan(5));
      if (auto q = message.get<ControlMessage::Quality>())
        found.push_back(q->value);
    }
    return found;
  }

  // Declaration order matters here: the queue comes from the scheduler, the stream needs the queue
  // and the link needs the stream. Members are initialized from top to bottom.
  SimScheduler sim;
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<MemoryStream> stream = MemoryStream::create(net);
  std::shared_ptr<FramedConnection> link = FramedConnection::create(stream);
  std::shared_ptr<fakes::FakeScreenStreamer> streamer =
      std::make_shared<fakes::FakeScreenStreamer>();
  bool authorized = true;
  bool ended = false;
  std::vector<StreamQuality> qualities;
  std::vector<std::pair<SessionError::Code, std::string>> giveUps;
  std::shared_ptr<SessionQuality> quality;
};

TEST_F(SessionQualityTest, FirstRatesAndFloorsFollowTheNetwork) {
  struct Case {
    bool remote;
    std::int64_t maximum;
    std::int64_t minimum, start, top;
  };
  // The start rate is 4,000,000 for remote and 12,000,000 for local, kept between the floor and
  // the maximum. A local maximum of 6,000,000 therefore starts at 6,000,000.
  const Case cases[] = {
      {true, 20'000'000, 800'000, 4'000'000, 20'000'000},
      {false, 20'000'000, 1'500'000, 12'000'000, 20'000'000},
      {false, 6'000'000, 1'500'000, 6'000'000, 6'000'000},
      {true, 500'000, 800'000, 800'000, 800'000}, // a tiny maximum is raised to the floor
  };
  for (const auto& c : cases) {
    // Stopping first makes each case build a new controller. In the first pass nothing is running
    // yet, so the stop must also be harmless then.
    quality->stopRateControl();
    startRate(c.remote, c.maximum);
    ASSERT_TRUE(quality->bitrate());
    EXPECT_EQ(quality->bitrate()->minimum(), c.minimum);
    EXPECT_EQ(quality->bitrate()->bitRate(), c.start);
    EXPECT_EQ(quality->bitrate()->maximum(), c.top);
    EXPECT_EQ(quality->baseMinimumBitRate(), c.minimum);
    EXPECT_TRUE(quality->isQualityTimerRunning());
  }
}

TEST_F(SessionQualityTest, RateControlStartsOnlyForTheCurrentStreamerOfAnAuthorizedSession) {
  // A second streamer of the same type is refused because it is not the object the hook returns.
  quality->startRateControl(std::make_shared<fakes::FakeScreenStreamer>(), false, 20'000'000);
  EXPECT_FALSE(quality->bitrate());
  authorized = false;
  startRate(false);
  EXPECT_FALSE(quality->bitrate());
}

TEST_F(SessionQualityTest, QualityEveryThirdTickAndAtOnceOnALevelChange) {
  startRate(false);
  sim.advance(2s);
  EXPECT_TRUE(qualities.empty());
  sim.advance(1s);
  ASSERT_EQ(qualities.size(), 1u);
  EXPECT_EQ(qualities[0].level, ConnectionLevel::good);
  EXPECT_EQ(qualities[0].framesPerSecond, 60);
  EXPECT_EQ(qualities[0].resolutionScale, 1.0);
  EXPECT_EQ(sentQualities(), qualities);

  // A congestion signal makes the level `reduced` on the next tick, outside the rhythm.
  quality->noteCongestion();
  // This is the fourth tick. By the three-tick rhythm the next report would be due on the sixth,
  // so a second entry now can only come from the level change.
  sim.advance(1s);
  ASSERT_EQ(qualities.size(), 2u);
  EXPECT_EQ(qualities[1].level, ConnectionLevel::reduced);
  EXPECT_TRUE(qualities[1].limitedByNetwork);
  EXPECT_EQ(quality->ticks(), 4);
}

TEST_F(SessionQualityTest, StopRateControlDropsTheControllerAndTheTimer) {
  startRate(false);
  quality->stopRateControl();
  EXPECT_FALSE(quality->bitrate());
  EXPECT_FALSE(quality->isQualityTimerRunning());
  sim.advance(10s);
  EXPECT_TRUE(qualities.empty());
}

TEST_F(SessionQualityTest, FramesPerSecondFollowTheRate) {
  struct Case {
    std::int64_t rate, maxFrameRate, expected;
  };
  // The steps are inclusive at 12,000,000, 4,000,000 and 1,500,000 bit/s, giving 120, 60, 30 and
  // below that 15. The streamer's maximum then caps the result, as with 4,000,000 at 30.
  const Case cases[] = {
      {12'000'000, 120, 120}, {12'000'000, 60, 60}, {11'999'999, 120, 60}, {4'000'000, 30, 30},
      {3'999'999, 60, 30},    {1'500'000, 60, 30},  {1'499'999, 60, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SessionQuality::framesPerSecond(c.rate, c.maxFrameRate), c.expected)
        << c.rate << " at " << c.maxFrameRate;
}

TEST_F(SessionQualityTest, LagSignalsCongestionThenLaggingWithHysteresis) {
  startRate(false);
  quality->pacedSend(FrameType::screenVideo, 10'000);
  sim.advance(500ms);
  quality->delivered(0); // oldest unconfirmed send is 0.5 s old
  EXPECT_FALSE(quality->laggingBehind());
  ASSERT_EQ(streamer->bitRates.size(), 1u); // one congestion step
  // One congestion step takes a quarter off the rate: 12,000,000 becomes 9,000,000.
  EXPECT_EQ(streamer->bitRates[0], 9'000'000);

  sim.advance(300ms);
  quality->delivered(0); // 0.8 s: lagging
  EXPECT_TRUE(quality->laggingBehind());
  EXPECT_TRUE(quality->holdingScreen());
  EXPECT_EQ(streamer->holdings, std::vector<bool>{true});

  quality->pacedSend(FrameType::screenVideo, 1000);
  sim.advance(200ms);
  // The total of 10,000 confirms exactly the first send. The oldest unconfirmed one is now the
  // 1000 bytes sent 0.2 s ago, under the 0.25 s needed to leave lag.
  quality->delivered(10'000); // the newer send is 0.2 s old
  EXPECT_FALSE(quality->laggingBehind());
  EXPECT_FALSE(quality->holdingScreen());
  EXPECT_EQ(streamer->holdings, (std::vector<bool>{true, false}));
}

TEST_F(SessionQualityTest, LeavingLagNeedsLagBelowAQuarterSecond) {
  startRate(false);
  quality->pacedSend(FrameType::screenVideo, 10'000);
  sim.advance(800ms);
  quality->delivered(0);
  ASSERT_TRUE(quality->laggingBehind());
  quality->pacedSend(FrameType::screenVideo, 1000);
  sim.advance(300ms);
  quality->delivered(10'000); // 0.3 s: no longer above 0.7, not yet below 0.25
  EXPECT_TRUE(quality->laggingBehind());
}

TEST_F(SessionQualityTest, BusyBytesFollowThePacingWindowFromTheFirstReport) {
  startRate(false);
  EXPECT_EQ(quality->delivery().busyBytes(), DeliveryTracker::defaultBusyBytes);
  quality->delivered(0);
  EXPECT_EQ(quality->delivery().busyBytes(), quality->pacingWindow() / 2);
  // The window is 70 ms of the current rate in bytes: 12,000,000 / 8 = 1,500,000, and 7% of that
  // is 105,000. Busy bytes are then 52,500.
  EXPECT_EQ(quality->pacingWindow(), 12'000'000 / 8 * 7 / 100);
}

TEST_F(SessionQualityTest, PacingBeforeAndAfterReports) {
  startRate(false);
  quality->pacedSend(FrameType::screenVideo, 249'999);
  EXPECT_TRUE(quality->canSendMore(FrameType::screenVideo));
  // Before any report the limit is 250,000 bytes sent. This last byte reaches it, and reaching it
  // already blocks.
  quality->pacedSend(FrameType::screenVideo, 1);
  EXPECT_FALSE(quality->canSendMore(FrameType::screenVideo));
  quality->firstScreenFrameSent();
  sim.advance(2100ms);
  EXPECT_TRUE(quality->canSendMore(FrameType::screenVideo)); // the first frame is > 2 s old

  quality->delivered(250'000 - 1000);
  EXPECT_TRUE(quality->canSendMore(FrameType::screenVideo)); // 1000 in flight < window
  EXPECT_TRUE(link->pacingBitRate.has_value());
  // With 1000 bytes still unconfirmed, a send of a whole window puts the amount in flight past the
  // limit.
  quality->pacedSend(FrameType::screenVideo, quality->pacingWindow());
  EXPECT_FALSE(quality->canSendMore(FrameType::screenVideo));

  authorized = false;
  quality->delivered(260'000);
  EXPECT_FALSE(quality->canSendMore(FrameType::screenVideo));
}

TEST_F(SessionQualityTest, WatchdogNeverFiresBeforeTheFirstReport) {
  startRate(false);
  // The send stays unconfirmed for 60 s, three times the watchdog's limit, yet without a report
  // silence proves nothing about the network.
  quality->pacedSend(FrameType::screenVideo, 5'000'000);
  sim.advance(60s);
  EXPECT_TRUE(giveUps.empty());
  EXPECT_FALSE(stream->isCancelled());
}

TEST_F(SessionQualityTest, WatchdogGivesUpAfterTwentySilentSecondsAndCancelsTwoSecondsLater) {
  startRate(false);
  quality->pacedSend(FrameType::screenVideo, 10'000);
  // This report confirms nothing but arms the watchdog. Lag still counts from the send at time
  // zero.
  quality->delivered(0);
  sim.advance(20s);
  EXPECT_TRUE(giveUps.empty()); // lag is exactly 20 s on the 20th tick
  // The limit must be exceeded, so tick 21, with a lag of 21 s, is the first to give up.
  sim.advance(1s);
  ASSERT_EQ(giveUps.size(), 1u);
  EXPECT_EQ(giveUps[0].first, SessionError::Code::networkTooSlow);
  EXPECT_EQ(giveUps[0].second,
            "Nothing got through for 20 seconds. Tamberlyn will reconnect when the network "
            "recovers.");
  EXPECT_FALSE(stream->isCancelled());
  sim.advance(2s);
  EXPECT_TRUE(stream->isCancelled());
  sim.advance(10s);
  EXPECT_EQ(giveUps.size(), 1u);
}

TEST_F(SessionQualityTest, StrainStepsTheScaleDownAndEaseStepsItBackUp) {
  // A local device whose streamer cannot go above the floor: every congestion keeps it strained.
  startRate(false, 1'500'000);
  for (int second = 0; second < 3; ++second) {
    quality->noteCongestion();
    sim.advance(1s);
  }
  EXPECT_EQ(streamer->scales, std::vector<double>{0.75});
  EXPECT_EQ(quality->resolutionScale(), 0.75);
  EXPECT_EQ(quality->bitrate()->minimum(), 1'500'000);

  for (int second = 0; second < 3; ++second) {
    quality->noteCongestion();
    sim.advance(1s);
  }
  EXPECT_EQ(streamer->scales, (std::vector<double>{0.75, 0.5}));
  ASSERT_TRUE(quality->bitrate());
  // Only at half scale does the floor drop to halfScaleFloor. The current rate stays put, as a
  // lower floor merely permits a lower rate.
  EXPECT_EQ(quality->bitrate()->minimum(), SessionQuality::halfScaleFloor);
  EXPECT_EQ(quality->bitrate()->bitRate(), 1'500'000);
  EXPECT_NE(quality->level(), ConnectionLevel::good);

  // Easy seconds start once the last congestion is 1.5 s old; eight of them step up.
  sim.advance(7s);
  EXPECT_EQ(streamer->scales.size(), 2u);
  sim.advance(1s);
  EXPECT_EQ(streamer->scales, (std::vector<double>{0.75, 0.5, 0.75}));
  EXPECT_EQ(quality->bitrate()->minimum(), 1'500'000);
  EXPECT_EQ(quality->resolutionScale(), 0.75);
}

TEST_F(SessionQualityTest, PoorLevelHoldsSixSecondsAfterLongLag) {
  startRate(false);
  quality->pacedSend(FrameType::screenVideo, 10'000);
  quality->delivered(0);
  sim.advance(4s); // lag above 3 s on the 4th tick
  EXPECT_EQ(quality->level(), ConnectionLevel::poor);
  ASSERT_FALSE(qualities.empty());
  EXPECT_EQ(qualities.back().level, ConnectionLevel::poor);
  // Everything is now confirmed, so only the hold keeps the level poor. It was last renewed at 4 s
  // and ends around 10 s; the checks at 9 s and 11 s lie on either side.
  quality->delivered(10'000);
  sim.advance(5s);
  EXPECT_EQ(quality->level(), ConnectionLevel::poor);
  sim.advance(2s);
  EXPECT_NE(quality->level(), ConnectionLevel::poor);
}

TEST_F(SessionQualityTest, RemoteRateIsLoweredToWhatIsDelivered) {
  startRate(true);
  EXPECT_EQ(quality->currentBitRate(), 4'000'000);
  // 100,000 bytes a second delivered for a second: 800,000 bit/s.
  for (int i = 1; i <= 10; ++i) {
    quality->pacedSend(FrameType::screenVideo, 10'000);
    sim.advance(100ms);
    quality->delivered(i * 10'000);
  }
  ASSERT_TRUE(quality->delivery().deliveredBitRate());
  // The delivered-rate cap is compared only while there is no capacity estimate. At 800,000 bit/s
  // delivered it is 960,000, above the 400,000 lower bound and well under the 4,000,000 start
  // rate.
  if (!quality->delivery().capacityBitRate()) {
    const auto delivered = *quality->delivery().deliveredBitRate();
    EXPECT_EQ(
        quality->currentBitRate(),
        std::min(quality->bitrate()->bitRate(),
                 std::max<std::int64_t>(400'000, static_cast<std::int64_t>(delivered * 1.2))));
  }
}

} // namespace
} // namespace tamberlyn
