// When the updater checks, on virtual time: 20 s after start, then every six hours; never without
// a feed or a release team.
#include "host/updater/self_updater.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/memory_settings_store.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Stands in for the network: it notes each requested URL and always answers with the same feed and
// no error.
class RecordingTransport final : public UpdateTransport {
public:
  void fetch(UpdateFetch request, std::shared_ptr<Executor> replyQueue,
             Completion completion) override {
    urls.push_back(request.url);
    // The reply is posted instead of called in place, so it runs only when the scheduler reaches
    // it, after fetch() has returned.
    replyQueue->post([completion = std::move(completion)] {
      completion({std::nullopt, Bytes(feed.begin(), feed.end())});
    });
  }
  static constexpr std::string_view feed =
      R"({"version":"0.1","build":0,"url":"https://u.example/a","sha256":"s"})";
  std::vector<std::string> urls;
};

struct Schedule {
  explicit Schedule(std::string team = "team", std::string feed = "https://u.example/feed") {
    settings->setString(updateFeedURLKey, feed);
    SelfUpdater::Options options;
    // Main and worker share one virtual queue, so all of the updater's work runs inside advance()
    // and no test has to wait for a thread.
    options.main = main;
    options.worker = main;
    options.transport = transport;
    options.settings = settings;
    options.teams = {std::move(team), {}};
    options.updatesFolder = "/nonexistent/Updates";
    updater = SelfUpdater::create(std::move(options));
  }
  // Must stay the first member: the initializer of `main` makes its queue from it.
  SimScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.makeQueue("main");
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::shared_ptr<SelfUpdater> updater;
};

TEST(UpdaterSchedule, ChecksTwentySecondsAfterStartThenEverySixHours) {
  Schedule s;
  s.updater->start();
  s.updater->start(); // a second start adds no timer
  s.scheduler.advance(20s - 1ms);
  EXPECT_TRUE(s.transport->urls.empty());
  s.scheduler.advance(1ms);
  ASSERT_EQ(s.transport->urls.size(), 1u);
  EXPECT_EQ(s.transport->urls[0], "https://u.example/feed");
  EXPECT_EQ(s.updater->state.get(), UpdaterState::upToDate());
  // The clock stands at 20 s, so this moves it to 1 ms before 21,600 s. The second check is thus
  // due six hours after start, not six hours after the first check.
  s.scheduler.advance(21'600s - 20s - 1ms);
  EXPECT_EQ(s.transport->urls.size(), 1u);
  s.scheduler.advance(1ms);
  EXPECT_EQ(s.transport->urls.size(), 2u);
  s.scheduler.advance(21'600s);
  EXPECT_EQ(s.transport->urls.size(), 3u);
}

TEST(UpdaterSchedule, NeverChecksWithoutFeedOrReleaseTeam) {
  // An empty team, an empty feed and a feed that is no URL each disable the schedule by
  // themselves.
  for (auto* s : {new Schedule(""), new Schedule("team", ""), new Schedule("team", "nonsense")}) {
    s->updater->start();
    s->scheduler.advance(2 * 21'600s);
    EXPECT_TRUE(s->transport->urls.empty());
    EXPECT_EQ(s->updater->state.get(), UpdaterState::idle());
    // An updater that cannot check leaves no timer behind, not even one that would fire and do
    // nothing.
    EXPECT_EQ(s->scheduler.pendingCount(), 0u);
    delete s;
  }
}

} // namespace
} // namespace tamberlyn

namespace tamberlyn {
namespace {

TEST(UpdaterErrors, ToolTextKeepsTheFirstTwoHundredCharacters) {
  const std::string long300(300, 'x');
  EXPECT_EQ(std::string(UpdateError::tool("tar", long300).what()),
            "tar failed: " + std::string(200, 'x'));
  // Cut between characters, never inside one.
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so the 200 that are kept fill 400 of the
  // 500 bytes.
  for (int i = 0; i < 250; ++i)
    accented += "\u00e9";
  EXPECT_EQ(std::string(UpdateError::tool("tar", accented).what()),
            "tar failed: " + accented.substr(0, 400));
  EXPECT_EQ(UpdateError::tool("cp", "short").kind(), UpdateError::Kind::tool);
}

} // namespace
} // namespace tamberlyn
