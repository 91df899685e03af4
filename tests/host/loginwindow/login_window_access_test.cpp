// The login-window agent's watchdog on virtual time (a queue a test holds stuck, one that frees
// itself, one that stays stuck and ends the process, the service's and the queue's end), the input
// log's descriptions and cap, and its small answers.
#include "host/core/helper_call_cancellation.h"
#include "host/loginwindow/login_window_access.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "tests/support/held_queue.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Collects the login-access lines; `onLine` runs for each as it is logged.
class LogCapture : public testing::LogLines {
public:
  explicit LogCapture(std::function<void(const std::string&)> onLine = {})
      : LogLines("login-access", std::move(onLine)) {}
};

// The watchdogs on a simulated queue with the system's intervals (probe 2 s, re-check 1 s, sample
// 3 s); the watched queue is one the test holds, so it is stuck until the test lets it run.
class LoginWindowWatchdog : public ::testing::Test {
protected:
  LoginWindowAccess::Options options() const {
    LoginWindowAccess::Options o;
    o.loginWindowAgent = true;
    o.stuckLogFolder = folder.path() / "logs";
    o.watchdogQueue = watchdogs;
    return o;
  }

  std::vector<std::filesystem::path> samples() const {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "logs", ignored))
      files.push_back(entry.path());
    return files;
  }

  SimScheduler sim; // outlives every queue below
  std::shared_ptr<Executor> watchdogs = sim.makeQueue("watchdogs");
  std::shared_ptr<testing::HeldQueue> stuck = std::make_shared<testing::HeldQueue>(sim.clock());
  testing::TempFolder folder;
};

TEST_F(LoginWindowWatchdog, AStuckQueueThatFreesItselfIsSampledOnceAndReportedFreeAgain) {
  LoginWindowAccess::setWatchdogStage("posting input");
  LogCapture log;
  LoginWindowAccess access(options());
  access.startWatchdog(stuck, "network queue");
  sim.advance(2s - 1ms);
  EXPECT_TRUE(log.lines().empty());
  sim.advance(1ms);
  ASSERT_EQ(log.lines().size(), 2u);

  // Freed inside the sampling window: the decision after the sample finds the probe answered,
  // and one re-check later the queue is reported free.
  EXPECT_EQ(stuck->release(), 1u);
  sim.advance(3s);
  EXPECT_EQ(log.lines().size(), 2u);
  sim.advance(1s);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "network queue stuck for 2 s; last: posting input");
  ASSERT_EQ(samples().size(), 1u);
  const auto sample = samples()[0];
  EXPECT_EQ(lines[1], "sampling this process to " + sample.string());
  EXPECT_EQ(lines[2], "network queue free again after 3 s");
  // Named after the moment of the stall on the watchdogs' clock.
  EXPECT_EQ(sample.filename(), "login-window-stuck-2026-01-01T00-00-02Z.txt");

  std::ifstream in(sample);
  std::stringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  for (const auto* expected :
       {"queue: network queue\n", "stage: posting input\n", "time: 2026-01-01T00:00:02Z\n",
        "threads (id, state, waiting in, name):\n", "after 1000 ms:\n", "after 3000 ms:\n"})
    EXPECT_NE(report.find(expected), std::string::npos) << expected << " in\n" << report;

  // Answering again, it is quiet.
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(stuck->release(), 1u);
    sim.advance(2s);
  }
  EXPECT_EQ(access.answeredProbes(), 3u);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(LoginWindowWatchdog, AWatchEndsWithItsQueueAndWithTheService) {
  LogCapture log;
  // A queue that answers is never reported, and its watch ends once the queue is gone.
  {
    auto healthy = sim.makeQueue("healthy");
    LoginWindowAccess access(options());
    access.startWatchdog(healthy, "healthy queue");
    EXPECT_EQ(access.runningWatchdogs(), 1u);
    sim.advance(4s);
    EXPECT_EQ(access.answeredProbes(), 2u);
    healthy.reset();
    sim.advance(2s);
    EXPECT_EQ(access.runningWatchdogs(), 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(sim.pendingCount(), 0u);
  }

  auto o = options();
  o.sampleDuration = 60s;
  LoginWindowAccess access(o);
  access.startWatchdog(stuck, "stuck queue");

  // The stuck one is being sampled for a minute: stopping the service ends that at once,
  // without deciding anything.
  sim.advance(2s);
  ASSERT_EQ(log.count("sampling this process"), 1u);
  access.stopWatchdogs();
  EXPECT_EQ(access.runningWatchdogs(), 0u);
  sim.advance(2min);
  EXPECT_EQ(log.count("still stuck"), 0u);
  access.startWatchdog(stuck, "too late");
  EXPECT_EQ(access.runningWatchdogs(), 0u);
  sim.runUntilIdle();
  EXPECT_EQ(sim.pendingCount(), 0u);
}

// A session's queue that goes with its session drops the probe waiting on it: that is no stall,
// and the watch ends without a line or a sample (a stall decided here would end the agent).
TEST_F(LoginWindowWatchdog, AQueueDestroyedWithItsProbeWaitingIsNoStall) {
  LogCapture log;
  LoginWindowAccess access(options());
  auto ending = std::make_shared<testing::HeldQueue>(sim.clock());
  access.startWatchdog(ending, "session input queue");
  sim.advance(1s);
  ASSERT_EQ(ending->waiting(), 1u);
  ending.reset();
  sim.advance(10s);
  EXPECT_EQ(access.runningWatchdogs(), 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(samples().empty());
  EXPECT_EQ(sim.pendingCount(), 0u);
}

TEST_F(LoginWindowWatchdog, AQueueThatStaysStuckEndsTheProcessWith75AfterOneSample) {
  // The child frees the first stall and keeps the second: the second is decided at once, with no
  // second sample, and the agent ends with its restart status.
  const auto run = [this] {
    LoginWindowStage::shared().set(""); // nothing reported yet
    LogCapture log([&](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      if (line.find("still stuck") != std::string::npos)
        std::fprintf(stderr, "samples: %zu\n", samples().size());
    });
    LoginWindowAccess access(options());
    access.startWatchdog(stuck, "main thread");
    sim.advance(2s);
    stuck->release();
    sim.advance(4s); // sampled until 5 s, free again at 6 s
    sim.advance(2s); // stuck again at 8 s: the process ends here
    std::fprintf(stderr, "still running\n");
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(75),
              "main thread stuck for 2 s; last: starting\n.*free again after 3 s\n"
              "main thread stuck for 2 s; last: starting\n"
              "main thread still stuck; restarting the login-window agent\nsamples: 1\n");
}

TEST(LoginWindowInputLog, DescribesEachEventWithoutWhatItCarries) {
  struct Case {
    InputEvent event;
    std::string description;
  };
  const std::vector<Case> cases{
      {InputEvent::PointerMove{0.25, 0.75}, "pointer move"},
      {InputEvent::PointerButton{MouseButton::right, true, 0.5, 0.5, 2}, "button down"},
      {InputEvent::PointerButton{MouseButton::left, false, 0.5, 0.5, 1}, "button up"},
      {InputEvent::Scroll{3, -4}, "scroll"},
      {InputEvent::Key{0x24, true, KeyModifiers::shift}, "key down"},
      {InputEvent::Key{0x24, false, {}}, "key up"},
      {InputEvent::Text{"hunter"}, "text (6 characters)"},
      // Characters as a user counts them: an accent written separately and an emoji sequence
      // are one each.
      {InputEvent::Text{"e\u0301t\u00e9 \U0001F469\u200D\U0001F4BB"}, "text (5 characters)"},
      {InputEvent::Text{""}, "text (0 characters)"},
      {InputEvent::Pencil{}, "pencil"},
      {InputEvent::ReleaseAll{}, "release all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LoginWindowAccess::describe(c.event), c.description) << c.event.caseName();
}

TEST(LoginWindowInputLog, LogsTheFirstFortyEventsAfterThePermissionLine) {
  LogCapture log;
  auto permissions = std::make_shared<SimPrivacyPermissions>();
  permissions->granted[PrivacyPermissions::Service::accessibility] = false;
  LoginWindowAccess::Options options;
  options.loginWindowAgent = true;
  options.permissions = permissions;
  LoginWindowAccess access(options);
  access.logLoginWindowInput(InputEvent::Text{"correct horse"});
  for (int i = 0; i < 44; ++i)
    access.logLoginWindowInput(InputEvent::Key{0x00, i % 2 == 0, {}});

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "login window: first input; post events allowed false, accessibility false");
  EXPECT_EQ(lines[1], "login window: input text (13 characters)");
  EXPECT_EQ(lines[40], "login window: input key down"); // the 39th key, the 40th event
  EXPECT_EQ(permissions->requests,
            std::vector<PrivacyPermissions::Service>{PrivacyPermissions::Service::accessibility});

  // Allowed, nothing is asked for.
  auto granted = std::make_shared<SimPrivacyPermissions>();
  options.permissions = granted;
  LoginWindowAccess again(options);
  again.logLoginWindowInput(InputEvent::ReleaseAll{});
  EXPECT_EQ(log.lines()[41],
            "login window: first input; post events allowed true, accessibility true");
  EXPECT_TRUE(granted->requests.empty());
}

TEST(LoginWindowAccessRoles, OutsideTheLoginWindowNothingIsWatchedOrLogged) {
  LogCapture log;
  LoginWindowAccess access(LoginWindowAccess::Options{});
  auto queue = std::make_shared<ThreadExecutor>("app");
  access.startWatchdog(queue, "main thread");
  access.logLoginWindowInput(InputEvent::ReleaseAll{});
  EXPECT_EQ(access.runningWatchdogs(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LoginWindowAccessAnswers, NamesAndInstallation) {
  using namespace std::chrono;
  EXPECT_EQ(LoginWindowAccess::stuckLogFileName(sys_days{2026y / 1 / 31} + 8h + 5min + 9s),
            "login-window-stuck-2026-01-31T08-05-09Z.txt");
  EXPECT_EQ(LoginWindowAccess::defaultStuckLogFolder(), "/var/log/Tamberlyn");

  LoginWindowAccess::Options options;
  EXPECT_EQ(LoginWindowAccess(options).lastUserName(), std::nullopt);
  EXPECT_EQ(LoginWindowAccess(options).installedVersion(), std::nullopt);
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    options.readLastUserName = [stored] { return stored; };
    EXPECT_EQ(LoginWindowAccess(options).lastUserName(), std::nullopt);
  }
  options.readLastUserName = [] { return std::optional<std::string>("ada"); };
  EXPECT_EQ(LoginWindowAccess(options).lastUserName(), "ada");

  LoginWindowStage::shared().set("");
  EXPECT_EQ(LoginWindowAccess::watchdogStage(), "starting");
  LoginWindowAccess::setWatchdogStage("choosing display");
  EXPECT_EQ(LoginWindowAccess::watchdogStage(), "choosing display");
}

} // namespace
} // namespace tamberlyn
