/*
 * Drives several queues and a fake clock by hand, so order and time are repeatable. post only
 * files work; it runs in posting order across the queues when the test calls runUntilIdle. advance
 * moves virtual time forward and fires the timers that fall due on the way, while runNextTimer
 * jumps straight to the earliest live one. Timer handles are held in variables, because losing one
 * cancels its timer.
 */
#include "kit/runtime/sim_scheduler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace tamberlyn {
namespace {

TEST(SimScheduler, PostedWorkRunsInOrderAcrossQueuesOnlyWhenAsked) {
  SimScheduler sim;
  auto main = sim.makeQueue("main");
  auto net = sim.makeQueue("net");
  std::vector<std::string> log;
  main->post([&] { log.push_back("main 1"); });
  net->post([&] {
    log.push_back("net 1");
    main->post([&] { log.push_back("main from net"); });
  });
  main->post([&] { log.push_back("main 2"); });
  EXPECT_TRUE(log.empty());
  // The fourth item is posted during the run, is counted too, and comes after main 2, which was
  // already waiting.
  EXPECT_EQ(sim.runUntilIdle(), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"main 1", "net 1", "main 2", "main from net"}));
}

TEST(SimScheduler, IsCurrentHoldsOnlyInsideTheQueuesOwnWork) {
  SimScheduler sim;
  auto main = sim.makeQueue("main");
  auto net = sim.makeQueue("net");
  bool mainSeesMain = false, mainSeesNet = true;
  main->post([&] {
    mainSeesMain = main->isCurrent();
    mainSeesNet = net->isCurrent();
  });
  sim.runUntilIdle();
  EXPECT_TRUE(mainSeesMain);
  EXPECT_FALSE(mainSeesNet);
  EXPECT_FALSE(main->isCurrent());
}

TEST(SimScheduler, LongTimersFireInVirtualTimeAtTheirDueTime) {
  SimScheduler sim;
  auto net = sim.makeQueue("net");
  std::vector<double> firedAt;
  auto expiry = net->after(600s, [&] { firedAt.push_back(sim.clock().monotonicSeconds()); });
  auto hello = net->after(10s, [&] { firedAt.push_back(sim.clock().monotonicSeconds()); });
  sim.advance(599s);
  // The clock reads 10 inside the callback, not the 599 at which the advance ends.
  EXPECT_EQ(firedAt, (std::vector<double>{10.0}));
  sim.advance(1s);
  EXPECT_EQ(firedAt, (std::vector<double>{10.0, 600.0}));
  EXPECT_EQ(sim.clock().monotonicSeconds(), 600.0);
}

TEST(SimScheduler, CancelledDroppedAndReArmedTimersNeverFireStaleWork) {
  SimScheduler sim;
  auto q = sim.makeQueue("q");
  std::vector<std::string> fired;
  auto cancelled = q->after(1s, [&] { fired.push_back("cancelled"); });
  cancelled.cancel();
  {
    auto dropped = q->after(1s, [&] { fired.push_back("dropped"); });
  }
  auto rearmed = q->after(1s, [&] { fired.push_back("first arming"); });
  // Assigning over the handle cancels the first arming, leaving only the one due at 2 s.
  rearmed = q->after(2s, [&] { fired.push_back("second arming"); });
  // A timer cancelled by work that runs earlier at the same instant does not fire either.
  TimerHandle victim;
  // Both fall due at 3 s and the killer is armed first, so it runs first; victim is declared
  // beforehand so that the callback can refer to it.
  auto killer = q->after(3s, [&] { victim.cancel(); });
  victim = q->after(3s, [&] { fired.push_back("victim"); });
  sim.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"second arming"}));
  EXPECT_EQ(sim.pendingCount(), 0u);
}

TEST(SimScheduler, RepeatingTimerKeepsItsScheduleUntilCancelledFromItsOwnWork) {
  SimScheduler sim;
  auto q = sim.makeQueue("q");
  std::vector<double> ticks;
  TimerHandle timer;
  // One advance of 10 s has room for 19 ticks, from 1.0 to 10.0 in steps of 0.5; cancelling inside
  // the fourth, at 2.5, stops the rest.
  timer = q->every(1s, 500ms, 0ms, [&] {
    ticks.push_back(sim.clock().monotonicSeconds());
    if (ticks.size() == 4)
      timer.cancel();
  });
  sim.advance(10s);
  EXPECT_EQ(ticks, (std::vector<double>{1.0, 1.5, 2.0, 2.5}));
}

TEST(SimScheduler, RunNextTimerJumpsToTheEarliestLiveTimer) {
  SimScheduler sim;
  auto q = sim.makeQueue("q");
  int fired = 0;
  auto cancelled = q->after(5s, [&] { fired += 100; });
  auto live = q->after(20s, [&] { fired += 1; });
  cancelled.cancel();
  EXPECT_TRUE(sim.runNextTimer());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(sim.clock().monotonicSeconds(), 20.0);
  EXPECT_FALSE(sim.runNextTimer());
}

TEST(SimScheduler, RunUntilIdleStopsWorkThatNeverEnds) {
  SimScheduler sim;
  auto q = sim.makeQueue("q");
  // Each run posts another, so the queue never empties and only the limit of 1000 ends the call.
  std::function<void()> again = [&] { q->post([&] { again(); }); };
  again();
  EXPECT_THROW(sim.runUntilIdle(1000), std::runtime_error);
}

TEST(SimScheduler, QueueOutlivedByItsPendingWorkStaysValid) {
  SimScheduler sim;
  int ran = 0;
  {
    auto q = sim.makeQueue("short-lived");
    q->post([&] { ++ran; });
  }
  sim.runUntilIdle();
  EXPECT_EQ(ran, 1);
}

TEST(FakeClock, WallTimeFollowsMonotonicAndCanStepAlone) {
  FakeClock clock;
  const auto wall = clock.wallNow();
  clock.advance(90s);
  EXPECT_EQ(clock.monotonicSeconds(), 90.0);
  EXPECT_EQ(clock.wallNow() - wall, 90s);
  clock.setWall(wall - 3600s); // a calendar step back leaves monotonic time alone
  EXPECT_EQ(clock.monotonicSeconds(), 90.0);
  // A negative advance is ignored, so monotonic time cannot run backwards.
  clock.advance(-5s);
  EXPECT_EQ(clock.monotonicSeconds(), 90.0);
}

} // namespace
} // namespace tamberlyn
