// Following this process's console session against a stand-in for logind on a private bus.
#include "kit/runtime/log.h"
#include "platform/linux/logind_console_session.h"
#include "tests/platform/support/fake_logind.h"
#include "tests/support/held_queue.h"
#include "tests/support/scoped_state.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

using test::eventually;
using test::FakeLogind;
using testing::HeldQueue;
using Events = std::vector<std::string>;

class LogindConsoleSessionTest : public test::PrivateBusTest {
protected:
  // Starts a watcher on `address` (the private bus unless given) recording into `events_`.
  std::unique_ptr<LogindConsoleSession> watch(std::optional<std::string> address = {}) {
    auto session = std::make_unique<LogindConsoleSession>(
        LogindConsoleSession::Options{address ? address : bus_->address()});
    auto record = [this](const char* name) {
      return [this, name] {
        EXPECT_TRUE(queue_->isCurrent());
        events_.push_back(name);
      };
    };
    session->start(queue_, {record("resigned"), record("becameActive"), record("didWake")});
    return session;
  }

  // Runs delivered events until `count` have arrived (bounded).
  bool delivered(std::size_t count) {
    return eventually([&] {
      queue_->release();
      return events_.size() >= count;
    });
  }

  std::shared_ptr<HeldQueue> queue_ = std::make_shared<HeldQueue>();
  Events events_;
};

struct LookupCase {
  const char* name;
  bool sessionForProcess; // else the user's display session is followed
};

class LogindSessionLookupTest : public LogindConsoleSessionTest,
                                public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LogindSessionLookupTest, DeliversSwitchesAndWakeOnTheQueue) {
  if (busMissing())
    return;
  auto* logind = startLogind({.sessionForProcess = GetParam().sessionForProcess});
  ASSERT_NE(logind, nullptr);
  auto session = watch();
  // Reading the property comes after subscribing to its changes.
  ASSERT_TRUE(eventually([&] { return logind->activeReads() == 1; }));
  EXPECT_EQ(logind->askedPIDs(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(getpid())});

  // Going to sleep and an unchanged value are no events; each step waits for its event, since a
  // property only named as changed is read back later.
  logind->prepareForSleep(true);
  logind->setActive(false);
  ASSERT_TRUE(delivered(1));
  logind->repeatActive();
  logind->prepareForSleep(false);
  ASSERT_TRUE(delivered(2));
  logind->setActive(true, /*withValue=*/false);
  ASSERT_TRUE(delivered(3));
  logind->setActive(false);
  ASSERT_TRUE(delivered(4));
  EXPECT_EQ(events_, (Events{"resigned", "didWake", "becameActive", "resigned"}));
}

INSTANTIATE_TEST_SUITE_P(Sessions, LogindSessionLookupTest,
                         ::testing::Values(LookupCase{"OfThisProcess", true},
                                           LookupCase{"OfTheUsersDisplay", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The host starts as if its session had the screen: one found in the background says so at once.
TEST_F(LogindConsoleSessionTest, ReportsASessionInTheBackgroundAtStart) {
  if (busMissing())
    return;
  auto* logind = startLogind({.activeAtStart = false});
  ASSERT_NE(logind, nullptr);
  auto session = watch();
  ASSERT_TRUE(delivered(1));
  logind->setActive(true);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(events_, (Events{"resigned", "becameActive"}));
}

// Any client on the bus may send signals; only logind's count.
TEST_F(LogindConsoleSessionTest, IgnoresSignalsFromOtherSenders) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_NE(logind, nullptr);
  auto session = watch();
  ASSERT_TRUE(eventually([&] { return logind->activeReads() == 1; }));

  sd_bus* other = nullptr;
  ASSERT_GE(sd_bus_new(&other), 0);
  sd_bus_set_address(other, bus_->address().c_str());
  sd_bus_set_bus_client(other, 1);
  ASSERT_GE(sd_bus_start(other), 0);
  EXPECT_GE(sd_bus_emit_signal(other, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 0),
            0);
  EXPECT_GE(sd_bus_emit_signal(other, FakeLogind::sessionPath, "org.freedesktop.DBus.Properties",
                               "PropertiesChanged", "sa{sv}as", "org.freedesktop.login1.Session", 1,
                               "Active", "b", 0, 0),
            0);
  // A round trip to the bus: it has passed both signals on before it answers.
  sd_bus_message* reply = nullptr;
  EXPECT_GE(sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", nullptr, &reply, ""),
            0);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(other);

  logind->setActive(false);
  ASSERT_TRUE(delivered(1));
  EXPECT_EQ(events_, Events{"resigned"});
}

TEST_F(LogindConsoleSessionTest, DropsEventsInFlightOnceGone) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_NE(logind, nullptr);
  auto session = watch();
  ASSERT_TRUE(eventually([&] { return logind->activeReads() == 1; }));
  logind->prepareForSleep(false);
  ASSERT_TRUE(eventually([&] { return queue_->waiting() == 1; }));
  session.reset();
  queue_->release();
  EXPECT_TRUE(events_.empty());
}

// Without a bus, or with no logind on it: one line in the log, no events, a clean stop.
TEST_F(LogindConsoleSessionTest, LogsOnceAndReportsNothingWithoutLogind) {
  if (busMissing())
    return;
  testing::LogLines lines("console-session");
  for (const auto& address : {bus_->missingAddress(), bus_->address()}) {
    lines.clear();
    auto session = watch(address);
    EXPECT_TRUE(eventually([&] { return !lines.lines().empty(); })) << address;
    session.reset();
    queue_->release();
    EXPECT_EQ(lines.lines().size(), 1u) << address;
  }
  lines.stop();
  EXPECT_TRUE(events_.empty());
}

} // namespace
} // namespace tamberlyn
