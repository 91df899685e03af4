// When this process's login session began, read from a stand-in for logind on a private bus: the
// start of the opened-at-login guess.
#include "platform/linux/logind_session_start.h"
#include "tests/platform/support/fake_logind.h"

#include <chrono>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

class LogindSessionStartTest : public test::PrivateBusTest {};

TEST_F(LogindSessionStartTest, ReadsTheSessionsStartToTheMicrosecond) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_TRUE(logind);
  // Not recorded: no start, so never taken for a start at login.
  EXPECT_FALSE(loginSessionStart(bus_->address()));

  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 8h + 1234567us;
  logind->setSessionStart(start);
  const auto read = loginSessionStart(bus_->address());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, start);
  EXPECT_FALSE(logind->askedPIDs().empty());
}

TEST_F(LogindSessionStartTest, NoSessionOrNoLogindGivesNoStart) {
  if (busMissing())
    return;
  auto* logind = startLogind({.sessionForProcess = false});
  ASSERT_TRUE(logind);
  logind->setSessionStart(std::chrono::system_clock::now());
  EXPECT_FALSE(loginSessionStart(bus_->address()));
  EXPECT_FALSE(loginSessionStart(bus_->missingAddress()));
}

TEST(ProcessStartTime, IsThisProcesssStartShortlyBeforeNow) {
  const auto started = processStartTime();
  ASSERT_TRUE(started);
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(*started, now + 1s); // ticks are coarse (1/100 s)
  EXPECT_GT(*started, now - 24h);
}

} // namespace
} // namespace tamberlyn
