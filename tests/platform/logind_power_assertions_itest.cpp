// The power assertions against stand-ins for logind and the screen saver on a private bus.
#include "platform/linux/logind_power_assertions.h"
#include "tests/platform/support/fake_logind.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace tamberlyn {
namespace {

using test::eventually;
using test::FakeLogind;
using Kind = PowerAssertions::Kind;

constexpr std::string_view keepAwake = "keeps this computer reachable";
constexpr std::string_view inSession = "a device is connected";

class LogindPowerAssertionsTest : public test::PrivateBusTest {
protected:
  LogindPowerAssertions::Options onPrivateBus() const {
    LogindPowerAssertions::Options options;
    options.systemBusAddress = bus_->address();
    options.sessionBusAddress = bus_->address();
    options.resetXScreenSaver = false;
    return options;
  }
};

TEST_F(LogindPowerAssertionsTest, KeepAwakeHoldsAnIdleLockUntilReleased) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_NE(logind, nullptr);
  std::optional<PowerAssertions::AssertionID> second;
  {
    LogindPowerAssertions power(onPrivateBus());
    const auto first = power.take(Kind::preventUserIdleSystemSleep, keepAwake);
    second = power.take(Kind::preventUserIdleSystemSleep, keepAwake);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, 0u);
    EXPECT_NE(*second, 0u);
    EXPECT_NE(*first, *second);

    const auto inhibitors = logind->inhibitors();
    ASSERT_EQ(inhibitors.size(), 2u);
    EXPECT_EQ(inhibitors[0].what, "idle");
    EXPECT_EQ(inhibitors[0].who, "Tamberlyn Host");
    EXPECT_EQ(inhibitors[0].why, keepAwake);
    EXPECT_EQ(inhibitors[0].mode, "block");
    EXPECT_FALSE(logind->released(0));
    EXPECT_FALSE(logind->released(1));

    power.release(*first);
    EXPECT_TRUE(eventually([&] { return logind->released(0); }));
    EXPECT_FALSE(logind->released(1));
    // Releasing again, or an id never handed out, changes nothing.
    power.release(*first);
    power.release(*second + 100);
    EXPECT_FALSE(logind->released(1));
  }
  // Whatever is held when the backend goes is released with it.
  EXPECT_TRUE(eventually([&] { return logind->released(1); }));
  EXPECT_TRUE(logind->screenSaverCalls().empty());
}

struct DisplaySleepCase {
  const char* name;
  bool screenSaver;
};

class LogindDisplaySleepTest : public LogindPowerAssertionsTest,
                               public ::testing::WithParamInterface<DisplaySleepCase> {};

// The screen saver's inhibition where the desktop has one; a logind idle lock elsewhere.
TEST_P(LogindDisplaySleepTest, KeepsTheDisplayLitUntilReleased) {
  if (busMissing())
    return;
  auto* logind = startLogind({.screenSaver = GetParam().screenSaver});
  ASSERT_NE(logind, nullptr);
  LogindPowerAssertions power(onPrivateBus());
  const auto id = power.take(Kind::preventUserIdleDisplaySleep, inSession);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 0u);

  if (GetParam().screenSaver) {
    EXPECT_TRUE(logind->inhibitors().empty());
    auto calls = logind->screenSaverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "Inhibit");
    EXPECT_EQ(calls[0].application, "Tamberlyn Host");
    EXPECT_EQ(calls[0].reason, inSession);
    power.release(*id);
    calls = logind->screenSaverCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].member, "UnInhibit");
    EXPECT_EQ(calls[1].cookie, calls[0].cookie);
    // The screen saver only takes a release from the connection that inhibited.
    EXPECT_EQ(calls[1].sender, calls[0].sender);
  } else {
    const auto inhibitors = logind->inhibitors();
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, "idle");
    EXPECT_EQ(inhibitors[0].why, inSession);
    EXPECT_EQ(inhibitors[0].mode, "block");
    EXPECT_FALSE(logind->released(0));
    power.release(*id);
    EXPECT_TRUE(eventually([&] { return logind->released(0); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, LogindDisplaySleepTest,
                         ::testing::Values(DisplaySleepCase{"ScreenSaver", true},
                                           DisplaySleepCase{"LogindOnly", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// Without a bus, or on a bus without the services, nothing is taken and nothing breaks.
TEST_F(LogindPowerAssertionsTest, TakesNothingWithoutTheServices) {
  if (busMissing())
    return;
  auto noBus = onPrivateBus();
  noBus.systemBusAddress = bus_->missingAddress();
  noBus.sessionBusAddress = bus_->missingAddress();
  // No X server answers on this display either.
  noBus.resetXScreenSaver = true;
  noBus.xDisplay = ":31999";
  for (const auto& options : {noBus, onPrivateBus()}) {
    LogindPowerAssertions power(options);
    EXPECT_FALSE(power.take(Kind::preventUserIdleSystemSleep, keepAwake));
    EXPECT_FALSE(power.take(Kind::preventUserIdleDisplaySleep, inSession));
    power.release(1);
    power.declareUserActivity();
  }
}

} // namespace
} // namespace tamberlyn
