// The login-window agent's watchdog on real queues (a queue a test holds stuck, one that frees
// itself, one that stays stuck and ends the process, the service's and the queue's end), the input
// log's descriptions and cap, and its small answers.
#include "host/core/helper_call_cancellation.h"
#include "host/loginwindow/login_window_access.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "tests/support/temp_folder.h"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Collects the login-access lines; `onLine` runs on the logging thread for each.
class LogCapture {
public:
  explicit LogCapture(std::function<void(const std::string&)> onLine = {})
      : onLine_(std::move(onLine)) {
    previous_ = Log::setSink([this](const LogRecord& record) {
      if (record.category != "login-access")
        return;
      {
        std::lock_guard guard(mutex_);
        lines_.push_back(record.message);
      }
      changed_.notify_all();
      if (onLine_)
        onLine_(record.message);
    });
  }
  ~LogCapture() { Log::setSink(std::move(previous_)); }

  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Waits, bounded, for a line containing `text`.
  bool waitFor(std::string_view text, Duration limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return countLocked(text) > 0; });
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard guard(mutex_);
    return countLocked(text);
  }

private:
  std::size_t countLocked(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> onLine_;
  Log::Sink previous_;
};

// Holds a queue stuck until released (or until the bound passes, so no test can hang).
class Blocker {
public:
  void block(Executor& queue) {
    queue.post([this] {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, 20s, [this] { return isReleased_; });
      isReleased_ = false;
    });
  }
  void release() {
    {
      std::lock_guard guard(mutex_);
      isReleased_ = true;
    }
    released_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool isReleased_ = false;
};

template <typename Predicate> bool eventually(Predicate predicate, Duration limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(10ms); // polling a condition, bounded by the deadline
  }
  return predicate();
}

class LoginWindowWatchdog : public ::testing::Test {
protected:
  LoginWindowAccess::Options options(Duration probe, Duration sample) const {
    LoginWindowAccess::Options o;
    o.loginWindowAgent = true;
    o.probeInterval = probe;
    o.recheckInterval = probe / 2;
    o.sampleDuration = sample;
    o.stuckLogFolder = folder.path() / "logs";
    return o;
  }

  std::vector<std::filesystem::path> samples() const {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "logs", ignored))
      files.push_back(entry.path());
    return files;
  }

  testing::TempFolder folder;
  Blocker blocker; // outlives the queues it holds
  std::shared_ptr<ThreadExecutor> queue = std::make_shared<ThreadExecutor>("watched");
};

TEST_F(LoginWindowWatchdog, AStuckQueueThatFreesItselfIsSampledOnceAndReportedFreeAgain) {
  LoginWindowAccess::setWatchdogStage("posting input");
  // Released the moment the stall is reported, well inside the sampling window.
  LogCapture log([this](const std::string& line) {
    if (line.find("stuck for") != std::string::npos)
      blocker.release();
  });
  LoginWindowAccess access(options(200ms, 900ms));
  blocker.block(*queue);
  access.startWatchdog(queue, "network queue");
  ASSERT_TRUE(log.waitFor("free again after"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "network queue stuck for 2 s; last: posting input");
  ASSERT_EQ(samples().size(), 1u);
  const auto sample = samples()[0];
  EXPECT_EQ(lines[1], "sampling this process to " + sample.string());
  EXPECT_EQ(lines[2], "network queue free again after 0 s");
  EXPECT_EQ(sample.filename().string().rfind("login-window-stuck-", 0), 0u);
  EXPECT_EQ(sample.extension(), ".txt");

  std::ifstream in(sample);
  std::stringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  for (const auto* expected : {"queue: network queue\n", "stage: posting input\n", "time: ",
                               "threads (id, state, waiting in, name):\n", "after 900 ms:\n"})
    EXPECT_NE(report.find(expected), std::string::npos) << expected << " in\n" << report;

  // Answering again, it is quiet.
  const auto answered = access.answeredProbes();
  ASSERT_TRUE(eventually([&] { return access.answeredProbes() > answered; }));
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(LoginWindowWatchdog, AWatchEndsWithItsQueueAndWithTheService) {
  LogCapture log;
  // A queue that answers is never reported, and its watch ends once the queue is gone.
  {
    LoginWindowAccess healthy(options(500ms, 1s));
    healthy.startWatchdog(queue, "healthy queue");
    EXPECT_EQ(healthy.runningWatchdogs(), 1u);
    ASSERT_TRUE(eventually([&] { return healthy.answeredProbes() >= 2; }));
    queue.reset();
    ASSERT_TRUE(eventually([&] { return healthy.runningWatchdogs() == 0; }));
    EXPECT_TRUE(log.lines().empty());
  }

  LoginWindowAccess access(options(200ms, 60s));
  auto stuck = std::make_shared<ThreadExecutor>("stuck");
  blocker.block(*stuck);
  access.startWatchdog(stuck, "stuck queue");

  // The stuck one is being sampled for a minute: destroying the service ends that at once,
  // without deciding anything.
  ASSERT_TRUE(log.waitFor("sampling this process"));
  access.stopWatchdogs();
  EXPECT_EQ(access.runningWatchdogs(), 0u);
  EXPECT_EQ(log.count("still stuck"), 0u);
  access.startWatchdog(stuck, "too late");
  EXPECT_EQ(access.runningWatchdogs(), 0u);
  blocker.release();
}

TEST_F(LoginWindowWatchdog, AQueueThatStaysStuckEndsTheProcessWith75AfterOneSample) {
  // The child frees the first stall and keeps the second: the second is decided at once, with no
  // second sample, and the agent ends with its restart status.
  queue.reset(); // fork with no other thread running
  const auto run = [this] {
    LoginWindowStage::shared().set(""); // nothing reported yet
    int stalls = 0;
    LogCapture log([&](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      if (line.find("stuck for") != std::string::npos && ++stalls == 1)
        blocker.release();
      if (line.find("still stuck") != std::string::npos)
        std::fprintf(stderr, "samples: %zu\n", samples().size());
    });
    // Made in the child: a forked process has none of its parent's queue threads.
    auto watched = std::make_shared<ThreadExecutor>("watched");
    LoginWindowAccess access(options(200ms, 600ms));
    blocker.block(*watched);
    access.startWatchdog(watched, "main thread");
    if (log.waitFor("free again after")) {
      blocker.block(*watched);
      log.waitFor("still stuck", 10s);
    }
    log.waitFor("a line never logged", 5s); // the process ends meanwhile
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(75),
              "main thread stuck for 2 s; last: starting\n.*free again.*"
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
