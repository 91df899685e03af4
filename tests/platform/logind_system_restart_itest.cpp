// Restarting through a stand-in for logind on a private bus; never the machine's own bus.
#include "platform/linux/logind_system_restart.h"
#include "tests/platform/support/fake_logind.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

using test::FakeLogind;

// What one restart's completion was given, and where it ran.
struct Outcome {
  int calls = 0;
  std::optional<std::string> error;
  std::thread::id thread;
};

class LogindSystemRestartTest : public test::PrivateBusTest {
protected:
  // The completion writes into a local through a reference, and that local is returned as soon as
  // the request is. The tests therefore need the completion to run before
  // restartThroughLoginWindow returns; otherwise they would see 0 calls.
  Outcome restartOn(const std::string& address) {
    LogindSystemRestart restart(LogindSystemRestart::Options{address});
    Outcome outcome;
    restart.restartThroughLoginWindow([&](std::optional<std::string> error) {
      ++outcome.calls;
      outcome.error = std::move(error);
      outcome.thread = std::this_thread::get_id();
    });
    return outcome;
  }
};

TEST_F(LogindSystemRestartTest, AsksOnceForARebootWithoutInteraction) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_NE(logind, nullptr);
  const auto outcome = restartOn(bus_->address());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  // Comparing the whole list checks count and flag together: a second request, or a single one
  // with true, would differ from {false}.
  EXPECT_EQ(logind->rebootCalls(), std::vector<bool>{false});
}

struct FailureCase {
  const char* name;
  bool logindOnBus;
  bool busReachable;
  std::optional<FakeLogind::Refusal> refusal;
  // The text the completion gets; absent: any non-empty text.
  std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const FailureCase& param, std::ostream* out) {
  *out << param.name;
}

class LogindRestartFailureTest : public LogindSystemRestartTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

// Every way a restart does not happen ends in a failure text, never in success.
TEST_P(LogindRestartFailureTest, ReportsWhyNothingHappened) {
  if (busMissing())
    return;
  const auto& param = GetParam();
  FakeLogind* logind = nullptr;
  if (param.logindOnBus) {
    logind = startLogind();
    ASSERT_NE(logind, nullptr);
    logind->refuseReboot(param.refusal);
  }
  // Even the case without a reachable bus needs the private one, since bus_ supplies the missing
  // address.
  const auto outcome = restartOn(param.busReachable ? bus_->address() : bus_->missingAddress());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.error->empty());
  if (param.expected) {
    EXPECT_EQ(*outcome.error, *param.expected);
  }
  // A refused request still reached logind, once and with false: a refusal leads to no second try
  // that asks for interaction.
  if (logind) {
    EXPECT_EQ(logind->rebootCalls(), std::vector<bool>{false});
  }
}

// The expected reason is logind's message without its last full stop, or the error's name where
// the message is empty. With no logind on the bus the wording is not fixed here, so any non-empty
// text passes.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LogindRestartFailureTest,
    ::testing::Values(
        // The caller adds its own full stop to the reason.
        FailureCase{
            "PolkitRefuses", true, true,
            FakeLogind::Refusal{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                                "Interactive authentication required."},
            "Interactive authentication required"},
        FailureCase{"RefusalWithoutMessage", true, true,
                    FakeLogind::Refusal{"org.freedesktop.login1.OperationInhibited", ""},
                    "org.freedesktop.login1.OperationInhibited"},
        FailureCase{"NoLogindOnTheBus", false, true, std::nullopt, std::nullopt},
        FailureCase{"NoBus", false, false, std::nullopt,
                    std::string(LogindSystemRestart::noBusMessage)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LogindSystemRestartTest, RestartPermissionIsLogindsAnswer) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_NE(logind, nullptr);
  LogindSystemRestart restart(LogindSystemRestart::Options{bus_->address()});
  // One restart object gets all four answers in turn, so an answer kept from the first call would
  // fail at "challenge".
  for (const std::string answer : {"yes", "challenge", "no", "na"}) {
    logind->answerCanReboot(answer);
    EXPECT_EQ(restart.restartPermission(), answer);
  }
  // Asking is not restarting.
  EXPECT_TRUE(logind->rebootCalls().empty());
  // Without a bus there is no answer at all, which a caller can tell apart from logind's own "no".
  LogindSystemRestart unreachable(LogindSystemRestart::Options{bus_->missingAddress()});
  EXPECT_EQ(unreachable.restartPermission(), std::nullopt);
}

} // namespace
} // namespace tamberlyn
