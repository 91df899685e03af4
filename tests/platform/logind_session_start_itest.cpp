// When this process's login session began, read from a stand-in for logind on a private bus: the
// start of the opened-at-login guess.
#include "platform/linux/logind_session_start.h"
#include "tests/platform/support/fake_logind.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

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

// A process made now, whose name holds the parentheses and spaces that /proc's record wraps in
// parentheses: its start falls between the clock read before and after it was made. A wrong
// field, tick unit or boot clock puts it minutes, days or years off.
TEST(ProcessStartTime, IsWhenAProcessWasMadeEvenWithParenthesesInItsName) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const auto before = std::chrono::system_clock::now();
  const pid_t child = testing::forkChild([&] {
    ::close(pipeEnds[0]);
    ::prctl(PR_SET_NAME, "a) b (c) 22");
    const auto started = processStartTime();
    const long long nanoseconds =
        started ? std::chrono::duration_cast<std::chrono::nanoseconds>(started->time_since_epoch())
                      .count()
                : 0;
    return ::write(pipeEnds[1], &nanoseconds, sizeof nanoseconds) ==
                   static_cast<ssize_t>(sizeof nanoseconds)
               ? 0
               : 1;
  });
  ::close(pipeEnds[1]);
  long long nanoseconds = 0;
  const auto got = ::read(pipeEnds[0], &nanoseconds, sizeof nanoseconds);
  ::close(pipeEnds[0]);
  ASSERT_EQ(testing::waitForExit(child, std::chrono::seconds(10)), 0);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof nanoseconds));
  ASSERT_NE(nanoseconds, 0) << "no start read";
  const std::chrono::system_clock::time_point started{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanoseconds))};
  // The kernel counts the start in clock ticks (1/100 s): a tick's rounding either side.
  EXPECT_GE(started, before - 20ms);
  EXPECT_LE(started, after + 20ms);
}

} // namespace
} // namespace tamberlyn
