/*
 * Checks how the display manager chooses, creates, mirrors and releases displays, with simulated
 * displays and a clock that moves only when a test advances it. A test sets up the displays and
 * their faults, starts a request through prepare, advances the clock past the manager's polls, and
 * reads the answer with prepared or failure. The manager works on the same simulated system that
 * the test inspects, so its counters and recorded calls show what was asked of the displays.
 * Captured log lines serve as further evidence of the path taken.
 */
#include "host/display/display_manager.h"
#include "kit/runtime/log.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_display_system.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Result = DisplayManager::PrepareResult;
using Prepared = DisplayManager::PreparedDisplay;

constexpr DisplayID builtIn = 1;
// The fallback test expects this number in its log text, "using existing display 2".
constexpr DisplayID external = 2;

// The display manager on virtual time over simulated displays.
class DisplayManagerTest : public ::testing::Test {
protected:
  // The sink is installed after all members are built, so what the manager logs while being
  // created is not captured. Keeping only the "display" category lets tests rely on the first and
  // last line.
  DisplayManagerTest() {
    previousSink_ = Log::setSink([this](const LogRecord& record) {
      if (record.category == "display")
        lines.push_back(record.message);
    });
  }
  // The sink holds this fixture's address. Restoring the previous one here, before the members are
  // destroyed, keeps later log records from being written into a dead list.
  ~DisplayManagerTest() override { Log::setSink(previousSink_); }

  void addPhysical(DisplayID id, std::string identifier, std::optional<std::string> name = {}) {
    system->physical.push_back({id, std::move(identifier), std::move(name), {0, 0, 1920, 1080}});
  }

  // Starts a request; its result lands in the returned slot.
  std::shared_ptr<std::optional<Result>> prepare(SessionDisplayMode mode, bool fill,
                                                 std::optional<ScreenSize> screen,
                                                 std::int64_t fps = 60,
                                                 std::optional<std::string> monitor = {}) {
    // The callback and the test share ownership of the slot, so an answer that comes late, or
    // after the test dropped its pointer, still has a place to land.
    auto slot = std::make_shared<std::optional<Result>>();
    manager->prepareDisplay(mode, std::move(monitor), screen, fps, fill,
                            [slot](Result result) { *slot = std::move(result); });
    return slot;
  }

  // Unwraps three layers: an answer that may not have come, a display or an error text, and a
  // display that may be empty. Each gap fails the test but returns a default, so the caller goes
  // on; callers that dereference displayID need it to be set.
  static Prepared prepared(const std::optional<Result>& result) {
    EXPECT_TRUE(result.has_value());
    if (!result)
      return {};
    const auto* value = std::get_if<std::optional<Prepared>>(&*result);
    EXPECT_TRUE(value && *value) << "failed: " << (value ? "" : std::get<std::string>(*result));
    return value && *value ? **value : Prepared{};
  }
  // Gives an empty string both while a request is waiting and when it succeeded, so only a
  // comparison with a non-empty text proves that it failed.
  static std::string failure(const std::optional<Result>& result) {
    if (!result || !std::holds_alternative<std::string>(*result))
      return "";
    return std::get<std::string>(*result);
  }

  // Members are built in this order and destroyed in reverse: the queue comes from the scheduler,
  // and the manager needs both the queue and the display system.
  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  std::shared_ptr<SimDisplaySystem> system = std::make_shared<SimDisplaySystem>();
  std::shared_ptr<HostDisplayManager> manager = HostDisplayManager::create(main, system, system);
  std::vector<std::string> lines;

private:
  Log::Sink previousSink_;
};

TEST_F(DisplayManagerTest, SeparateScreenIsReadyOnTheSecondGoodPoll) {
  addPhysical(builtIn, "610-40999-0");
  auto result = prepare(SessionDisplayMode::separate, false, ScreenSize{1024, 1366, 2});
  sim.runUntilIdle();
  EXPECT_FALSE(result->has_value()); // the first poll never finishes a wait
  sim.advance(50ms);
  const auto choice = prepared(*result);
  ASSERT_TRUE(choice.displayID);
  EXPECT_FALSE(choice.fillsScreen);
  EXPECT_EQ(manager->virtualDisplayID(), choice.displayID);
  const auto mode = system->currentMode(*choice.displayID);
  ASSERT_TRUE(mode);
  // Without fill the portrait 1024 × 1366 is turned to landscape, and the scale of 2 gives the
  // pixels: 1366 × 2 = 2732 and 1024 × 2 = 2048. The log line below still shows the size as
  // requested.
  EXPECT_EQ(*mode, (DisplayModeInfo{1366, 1024, 2732, 2048, 60}));
  EXPECT_EQ(lines.front(), "Display request 1: fill=false, points=1024x1366, fps=60");
}

TEST_F(DisplayManagerTest, ASecondQuickRequestCancelsTheFirst) {
  addPhysical(builtIn, "610-40999-0");
  auto first = prepare(SessionDisplayMode::separate, false, ScreenSize{1024, 1366, 2});
  // The clock has not moved, so the first request is still waiting for its display when this one
  // replaces it. Its callback is still called, with the cancelled text.
  auto second = prepare(SessionDisplayMode::separate, false, ScreenSize{2000, 1000, 2});
  sim.advance(50ms);
  EXPECT_EQ(failure(*first), HostDisplayManager::cancelledText);
  const auto choice = prepared(*second);
  EXPECT_EQ(system->currentMode(*choice.displayID)->pointWidth, 2000);
  EXPECT_EQ(manager->displayGeneration(), 2);
}

TEST_F(DisplayManagerTest, SameShapeIsReusedAndANewRateResizes) {
  addPhysical(builtIn, "610-40999-0");
  const ScreenSize screen{1024, 1366, 2};
  auto first = prepare(SessionDisplayMode::separate, false, screen);
  sim.advance(100ms);
  const auto id = prepared(*first).displayID;
  // Taken after the first display is ready, so the later checks count only what the repeated
  // requests add.
  const int applies = system->applies;

  auto again = prepare(SessionDisplayMode::separate, false, screen);
  sim.advance(100ms);
  EXPECT_EQ(prepared(*again).displayID, id);
  EXPECT_EQ(system->applies, applies); // not resized
  EXPECT_EQ(system->creates, 1);

  // Only the rate differs from the display in place. One more apply with no new create shows that
  // the display is changed where it is and keeps its ID.
  auto faster = prepare(SessionDisplayMode::separate, false, screen, 120);
  sim.advance(100ms);
  EXPECT_EQ(prepared(*faster).displayID, id);
  EXPECT_EQ(system->applies, applies + 1);
  EXPECT_EQ(system->creates, 1);
  EXPECT_EQ(manager->virtualRefreshRate(), 120);
  EXPECT_EQ(system->virtuals.at(*id).settings.modes.front().refreshRate, 120);
}

TEST_F(DisplayManagerTest, FillWithOnlyTheVirtualDisplayAppliesAtOnce) {
  // No physical display is added, so there is nothing to mirror and the answer comes with the
  // second readiness poll, without the mirroring polls that other fill requests wait for.
  auto result = prepare(SessionDisplayMode::main, true, ScreenSize{393, 852, 3});
  sim.advance(50ms);
  const auto choice = prepared(*result);
  EXPECT_TRUE(choice.fillsScreen);
  // A portrait device with fill gets a portrait display.
  EXPECT_EQ(system->currentMode(*choice.displayID)->pointWidth, 640);
  // The shape of the device is kept while 393 points grow to 640: 852 × 640 / 393 is about 1387.5,
  // and 1386 is the nearest even number below it.
  EXPECT_EQ(system->currentMode(*choice.displayID)->pointHeight, 1386);
  EXPECT_TRUE(system->mirrorCalls.empty());
}

TEST_F(DisplayManagerTest, PortraitDeviceWithoutFillGetsALandscapeDisplay) {
  addPhysical(builtIn, "610-40999-0");
  auto result = prepare(SessionDisplayMode::separate, false, ScreenSize{393, 852, 3});
  sim.advance(50ms);
  const auto mode = system->currentMode(*prepared(*result).displayID);
  EXPECT_EQ(mode->pointWidth, 1386);
  EXPECT_EQ(mode->pointHeight, 640);
}

TEST_F(DisplayManagerTest, FillMirrorsTheOthersAndReleasesThemAfter) {
  addPhysical(builtIn, "610-40999-0");
  addPhysical(external, "7789-1-55");
  auto result = prepare(SessionDisplayMode::main, true, ScreenSize{1024, 1366, 2});
  sim.advance(50ms); // ready
  EXPECT_FALSE(result->has_value());
  sim.advance(100ms); // two good mirroring polls
  const auto choice = prepared(*result);
  EXPECT_TRUE(choice.fillsScreen);
  ASSERT_EQ(system->mirrorCalls.size(), 1u);
  EXPECT_EQ(system->mirrorCalls[0].first, (std::vector<DisplayID>{builtIn, external}));
  EXPECT_EQ(manager->mirrored(), (std::vector<DisplayID>{builtIn, external}));
  sim.advance(10s); // the retries stop by themselves once the mirroring holds
  EXPECT_EQ(system->mirrorCalls.size(), 1u);

  manager->releaseVirtualDisplay();
  // The same displays are passed with 0 as the target, which ends their mirroring.
  EXPECT_EQ(system->mirrorCalls.back(),
            (std::pair<std::vector<DisplayID>, DisplayID>{{builtIn, external}, 0}));
  EXPECT_FALSE(manager->hasVirtualDisplay());
  EXPECT_TRUE(manager->mirrored().empty());
}

TEST_F(DisplayManagerTest, MirroringThatNeverHoldsFallsBackToTheChosenMonitor) {
  addPhysical(builtIn, "610-40999-0");
  addPhysical(external, "7789-1-55");
  // The main display differs from the requested monitor, so ending on the external one proves that
  // the fallback honours the request.
  system->mainID = builtIn;
  system->mirroringHolds = false;
  system->mirrorError = 1001;
  auto result = prepare(SessionDisplayMode::main, true, ScreenSize{1024, 1366, 2}, 60, "7789-1-55");
  sim.advance(50ms); // ready
  // Mirroring polls run 100 ms apart from the moment the display is ready, so the 45th comes after
  // 44 × 100 = 4400 ms; this stops one poll short of it.
  sim.advance(4300ms);
  EXPECT_FALSE(result->has_value());
  sim.advance(100ms); // the 45th poll
  const auto choice = prepared(*result);
  EXPECT_EQ(choice.displayID, external);
  EXPECT_FALSE(choice.fillsScreen);
  EXPECT_FALSE(manager->hasVirtualDisplay());
  EXPECT_EQ(lines.back(), "Fill Screen unavailable; using existing display 2");
  // The first request and eight retries 0.4 s apart, each rejection logged.
  EXPECT_EQ(system->mirrorCalls.size(), 9u);
  // The eighth retry goes out 8 × 0.4 = 3.2 s after the first request, well inside the 4.4 s wait,
  // so all nine are made before the fallback.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Mirroring request rejected: 1001"), 9);
}

TEST_F(DisplayManagerTest, MainWithoutMonitorGetsTheHeadlessDisplay) {
  auto result = prepare(SessionDisplayMode::main, false, ScreenSize{1024, 1366, 2});
  sim.advance(50ms);
  const auto choice = prepared(*result);
  ASSERT_TRUE(choice.displayID);
  // The device's 1024 × 1366 plays no part here: the headless display has its own size of 1512 ×
  // 982 points, doubled in pixels.
  EXPECT_EQ(*system->currentMode(*choice.displayID), (DisplayModeInfo{1512, 982, 3024, 1964, 60}));
}

TEST_F(DisplayManagerTest, MainSharesTheSelectedMonitorOrTheMainDisplay) {
  addPhysical(builtIn, "610-40999-0");
  addPhysical(external, "7789-1-55");
  // Sharing a display needs no polls: each request is answered inside its call, with the clock
  // standing still, so the next one finds nothing to cancel. An empty displayID stands for the
  // main display, also when the requested monitor is not connected.
  auto chosen = prepare(SessionDisplayMode::main, false, std::nullopt, 60, "7789-1-55");
  auto unplugged = prepare(SessionDisplayMode::main, false, std::nullopt, 60, "1-2-3");
  auto none = prepare(SessionDisplayMode::main, false, std::nullopt);
  EXPECT_EQ(prepared(*chosen), (Prepared{external, false}));
  EXPECT_EQ(prepared(*unplugged), (Prepared{std::nullopt, false}));
  EXPECT_EQ(prepared(*none), (Prepared{std::nullopt, false}));
  EXPECT_EQ(system->creates, 0);
}

TEST_F(DisplayManagerTest, AShapeTheDisplayRefusesSharesAnExistingOne) {
  addPhysical(builtIn, "610-40999-0");
  // Turned to landscape this is 3000 × 100; at 2560 wide the height is 100 × 2560 / 3000, about
  // 85, and 84 when made even. The refusal comes before any wait, so the clock is not advanced.
  auto result =
      prepare(SessionDisplayMode::separate, false, ScreenSize{100, 3000, 2}, 60, "610-40999-0");
  EXPECT_EQ(prepared(*result), (Prepared{builtIn, false})); // 2560 × 84 is below 480 high
}

TEST_F(DisplayManagerTest, ADisplayThatNeverBecomesReadyEndsInTheHeadlessFallbackError) {
  system->virtualDisplaysStayInactive = true;
  auto result = prepare(SessionDisplayMode::separate, false, ScreenSize{1024, 1366, 2});
  // The first poll runs at once and the others 50 ms apart, so the 40th falls at 39 × 50 = 1950
  // ms.
  sim.advance(1950ms); // 40 polls
  EXPECT_FALSE(result->has_value());
  sim.advance(1s); // ten fallback polls find nothing: a headless display, which never readies
  sim.advance(2s);
  EXPECT_EQ(failure(*result), HostDisplayManager::preparationErrorText);
}

TEST(DisplayManagerListTest, MonitorsExcludeOwnDisplaysAndListTheMainFirst) {
  // The main display is added last, so finding it first shows the reordering, while the other two
  // keep their order. The one without a name is listed by its ID, as "Display 6".
  SimDisplaySystem system;
  system.physical.push_back({5, "7789-1-55", "DELL U2720Q", {}});
  system.physical.push_back({6, "7789-1-56", std::nullopt, {}});
  system.physical.push_back({7, "610-40999-0", "Built-in", {}});
  system.mainID = 7;
  EXPECT_EQ(HostDisplayManager::monitors(system),
            (std::vector<DisplayManager::Monitor>{{"610-40999-0", "Built-in", 7},
                                                  {"7789-1-55", "DELL U2720Q", 5},
                                                  {"7789-1-56", "Display 6", 6}}));

  SimDisplaySystem onlyOwn;
  auto id = onlyOwn.create({});
  ASSERT_TRUE(onlyOwn.applySettings(id, {true, {{1280, 960, 60}}}));
  // The display is online, so the empty lists below come from leaving out the manager's own
  // displays, not from a display that is missing.
  EXPECT_EQ(onlyOwn.onlineDisplays(), (std::vector<DisplayID>{id}));
  EXPECT_TRUE(HostDisplayManager::physicalDisplays(onlyOwn).empty());
  EXPECT_TRUE(HostDisplayManager::monitors(onlyOwn).empty());
}

} // namespace
} // namespace tamberlyn
