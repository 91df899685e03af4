// The splash's timeline on a simulated clock, and the guided tour's progress and layout tables.
#include "design/splash.h"
#include "design/tour.h"
#include "kit/runtime/sim_scheduler.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn::design {
namespace {

using namespace std::chrono_literals;

// Member order matters. `queue` is made from `scheduler`, so it comes after it. `timeline` is last
// so that it is destroyed first: destroying it mid-play calls the finish callback, which still
// reads `scheduler` and appends to `finishes`.
struct SplashRun {
  SimScheduler scheduler;
  std::shared_ptr<Executor> queue = scheduler.makeQueue("main");
  std::vector<std::pair<double, SplashState>> changes;
  std::vector<double> finishes;
  std::unique_ptr<SplashTimeline> timeline;

  // Both callbacks capture `this`, so a run has to stay where it was built. Nothing plays until a
  // test calls start(), and times are recorded as simulated seconds.
  explicit SplashRun(bool reduceMotion) {
    timeline = std::make_unique<SplashTimeline>(
        queue, reduceMotion,
        [this](const SplashState& s) { changes.emplace_back(toSeconds(scheduler.now()), s); },
        [this] { finishes.push_back(toSeconds(scheduler.now())); });
  }
  // Searches the whole history rather than the last state, because a normal run also ends with
  // `sweeping` false.
  bool everSwept() const {
    for (const auto& [at, s] : changes)
      if (s.sweeping)
        return true;
    return false;
  }
};

TEST(SplashTimeline, FinishesAtOnePointFiveFiveSecondsAfterTheNameAndStroke) {
  SplashRun run(false);
  run.timeline->start();
  run.timeline->start(); // plays once
  // Stops 10 ms short of the end, so this step and the next pin the finish from both sides:
  // nothing at 1.54 s, done at 1.55 s.
  run.scheduler.advance(1540ms);
  EXPECT_TRUE(run.finishes.empty());
  run.scheduler.advance(10ms);
  ASSERT_EQ(run.finishes, std::vector<double>{1.55});
  // Fatal on a mismatch, because the checks below index the three changes directly.
  ASSERT_EQ(run.changes.size(), 3u);
  EXPECT_EQ(run.changes[0].first, 0);
  // The state jumps straight to the value being headed for: 1.22 is where the sweep has arrived by
  // 0.9 s. The values in between come from splashFrameAt().
  EXPECT_EQ(run.changes[0].second, (SplashState{true, 1.22, true, false}));
  EXPECT_DOUBLE_EQ(run.changes[1].first, 0.3);
  EXPECT_TRUE(run.changes[1].second.named);
  EXPECT_DOUBLE_EQ(run.changes[2].first, 0.9);
  EXPECT_FALSE(run.changes[2].second.sweeping);
  run.scheduler.advance(10s);
  EXPECT_EQ(run.finishes.size(), 1u);
}

TEST(SplashTimeline, ReduceMotionFinishesAtPointNineWithNoStroke) {
  SplashRun run(true);
  run.timeline->start();
  run.scheduler.advance(10s);
  EXPECT_EQ(run.finishes, std::vector<double>{0.9});
  EXPECT_FALSE(run.everSwept());
  // Glow and name arrive together in a single change, where the full splash needs three.
  ASSERT_EQ(run.changes.size(), 1u);
  EXPECT_TRUE(run.changes[0].second.glow);
  EXPECT_TRUE(run.changes[0].second.named);
  // At time 0 the full splash draws its stroke at opacity 1, so that sample alone tells the two
  // modes apart. 1.0 lies past this mode's finish at 0.9 s.
  for (double t : {0.0, 0.2, 0.5, 1.0})
    EXPECT_EQ(splashFrameAt(t, true).sweepOpacity, 0) << t;
}

TEST(SplashTimeline, GoingMidPlayFinishesOnceAndNotAgain) {
  SplashRun run(false);
  run.timeline->start();
  run.scheduler.advance(500ms);
  // By 0.5 s the changes due at 0 and 0.3 s have been recorded and the one at 0.9 s is still
  // pending.
  const auto changesBefore = run.changes.size();
  // Destroys the timeline, which reports its finish from within this call, so the recorded time is
  // the clock's current 0.5 s.
  run.timeline.reset();
  EXPECT_EQ(run.finishes, std::vector<double>{0.5});
  EXPECT_EQ(run.changes.size(), changesBefore) << "a departing splash draws nothing more";
  // Runs past the moments at 0.9 and 1.55 s that were still ahead, which must not call back for
  // the destroyed timeline.
  run.scheduler.advance(10s);
  EXPECT_EQ(run.finishes.size(), 1u);
}

TEST(SplashTimeline, NeverStartedNeverFinishes) {
  // A window that shows no splash never starts one.
  SplashRun run(false);
  run.scheduler.advance(10s);
  // Destroying a timeline reports a finish only if it had been started.
  run.timeline.reset();
  EXPECT_TRUE(run.finishes.empty());
  EXPECT_TRUE(run.changes.empty());
}

TEST(SplashTimeline, FramesAndTrim) {
  // The stroke's 0.22 long segment runs from the outline's start off its end.
  struct Case {
    double sweep, from, to;
  };
  // The segment's end is the sweep capped at 1 and its start is the sweep less 0.22, held at 0 or
  // above. At 0.1 the start would be -0.12 and becomes 0; at 1.1 the segment is 0.88 to 1. At 1.22
  // both ends are 1 and nothing is left, which is why the sweep runs to 1.22.
  for (const Case& c : {Case{0, 0, 0}, Case{0.1, 0, 0.1}, Case{0.5, 0.28, 0.5},
                        Case{1.1, 0.88, 1}, Case{1.22, 1, 1}}) {
    const auto trim = splashTrim(c.sweep);
    EXPECT_NEAR(trim.from, c.from, 1e-9) << c.sweep;
    EXPECT_NEAR(trim.to, c.to, 1e-9) << c.sweep;
  }
  const auto start = splashFrameAt(0, false);
  EXPECT_EQ(start.glow, 0);
  EXPECT_EQ(start.named, 0);
  EXPECT_EQ(start.sweepOpacity, 1);
  const auto named = splashFrameAt(0.9, false);
  EXPECT_NEAR(named.sweep, 1.22, 1e-9);
  EXPECT_GT(named.named, 0.9);
  EXPECT_NEAR(splashFrameAt(0.7, false).glow, 1, 1e-9);
  EXPECT_NEAR(splashFrameAt(1.15, false).sweepOpacity, 0, 1e-9);
  EXPECT_EQ(splashFrameAt(0.29, false).named, 0) << "the name waits for 0.3 s";
}

TEST(TourProgress, StartAdvanceBackClose) {
  struct Case {
    int stepCount, requested;
    std::optional<int> index;
  };
  // The requested step is clamped to the steps there are: 7 of 6 opens index 5, and -3 opens 0.
  // With no steps, start() leaves the tour closed, and a count of -2 is stored as no less than 0.
  for (const Case& c : {Case{6, 7, 5}, Case{6, -3, 0}, Case{6, 2, 2}, Case{0, 0, std::nullopt},
                        Case{-2, 1, std::nullopt}}) {
    TambTourProgress progress(c.stepCount);
    progress.start(c.requested);
    EXPECT_EQ(progress.index, c.index) << c.stepCount << " steps, at " << c.requested;
    EXPECT_GE(progress.stepCount, 0);
  }
  // One object goes through the whole sequence, so each check depends on the calls before it.
  TambTourProgress progress(2);
  progress.advance();
  EXPECT_FALSE(progress.isOpen()) << "a closed tour stays closed";
  progress.start(0);
  // Back on the first step stays there; it neither closes the tour nor goes to -1.
  progress.back();
  EXPECT_EQ(progress.index, 0);
  progress.advance();
  EXPECT_EQ(progress.index, 1);
  progress.advance();
  EXPECT_FALSE(progress.isOpen()) << "next past the last step closes";
  progress.start(1);
  progress.close();
  // A closed tour equals one never opened, so closing keeps no trace of the last step. The step
  // count still takes part in equality, as the next check shows.
  EXPECT_EQ(progress, TambTourProgress(2));
  TambTourProgress other(3);
  EXPECT_NE(progress, other);
}

TEST(TourLayout, HighlightAndCardPlacement) {
  struct Case {
    const char* what;
    double width, height;
    std::optional<TourRect> target;
    double cardHeight, actionsHeight;
    std::optional<TourRect> highlight;
    double centerY;
  };
  // The ring is the target grown by 6 on each side, then clipped to the window: a target at y 850,
  // 50 high, gives 844 to 906, cut to 900, hence a height of 56. The card is 224 + 76 = 300 high,
  // so its centre lies 12 + 150 from the ring's edge. In the short window, below would end at 538
  // and above would start at -138, so the card is centred.
  const Case cases[] = {
      // A 300 pt card fits neither above nor below a control in the middle of a 400 pt window.
      {"middle of a short window", 800, 400, TourRect{100, 180, 100, 40}, 224, 76,
       TourRect{94, 174, 112, 52}, 200},
      {"near the top: 12 below the ring", 800, 900, TourRect{100, 20, 100, 40}, 224, 76,
       TourRect{94, 14, 112, 52}, 66 + 12 + 150},
      {"at the bottom: 12 above the ring", 800, 900, TourRect{100, 850, 100, 50}, 224, 76,
       TourRect{94, 844, 112, 56}, 844 - 12 - 150},
      {"no target: the middle", 800, 900, std::nullopt, 224, 76, std::nullopt, 450},
      {"wholly outside: no highlight", 800, 900, TourRect{900, 100, 50, 50}, 224, 76,
       std::nullopt, 450},
      {"clipped to the window", 800, 900, TourRect{-20, -20, 60, 60}, 224, 76,
       TourRect{0, 0, 46, 46}, 46 + 12 + 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto highlight = highlightRect(c.target, c.width, c.height);
    EXPECT_EQ(highlight, c.highlight);
    // Uses the highlight just computed, not the expected one, so each row tests the two functions
    // as they are chained.
    const auto card = tourCardLayout(c.width, c.height, c.cardHeight, c.actionsHeight, highlight);
    EXPECT_DOUBLE_EQ(card.centerY, c.centerY);
    EXPECT_DOUBLE_EQ(card.centerX, c.width / 2);
    EXPECT_DOUBLE_EQ(card.width, 360);
  }
}

TEST(TourLayout, SizesNeverGoBelowOne) {
  // The width is the window's less 32, held between 1 and 360: 33 leaves 1, 20 would give -12 and
  // becomes 1, and 200 gives 168.
  EXPECT_DOUBLE_EQ(tourCardLayout(33, 600, 260, 76, std::nullopt).width, 1);
  EXPECT_DOUBLE_EQ(tourCardLayout(20, 600, 260, 76, std::nullopt).width, 1);
  EXPECT_DOUBLE_EQ(tourCardLayout(200, 600, 260, 76, std::nullopt).width, 168);
  // H − 32 − actions below 1: the scrolling part is one point high.
  const auto tiny = tourCardLayout(400, 100, 260, 76, std::nullopt);
  EXPECT_DOUBLE_EQ(tiny.scrollHeight, 1);
  // The card's own height is capped at the window's less 32, here 68, even though the scrolling
  // part and the actions add up to 77. In the tall window the cap is 968, so the full 260 + 76 =
  // 336 stands.
  EXPECT_DOUBLE_EQ(tiny.height, 68);
  const auto tall = tourCardLayout(400, 1000, 260, 76, std::nullopt);
  EXPECT_DOUBLE_EQ(tall.scrollHeight, 260);
  EXPECT_DOUBLE_EQ(tall.height, 336);
  EXPECT_DOUBLE_EQ(tourCardLayout(400, 10, 260, 76, std::nullopt).height, 1);
}

} // namespace
} // namespace tamberlyn::design
