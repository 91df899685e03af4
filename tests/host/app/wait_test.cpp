// The view tests' one wait: it sees a change that only Qt's events bring, and when the deadline
// passes it fails, naming what it waited for, instead of returning as if the test had passed.
#include "tests/host/app/support/qt_application.h"

#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

TEST(WaitUntilTest, SeesAChangeOnlyQtsEventsBringAndDeletesWhatWasLetGo) {
  auto& app = testing::qtApplication();
  bool fired = false;
  QTimer::singleShot(0, &app, [&fired] { fired = true; });
  QPointer<QObject> letGo = new QObject;
  letGo->deleteLater();
  EXPECT_TRUE(testing::waitUntil("the timer", [&] { return fired && !letGo; }));
}

TEST(WaitUntilTest, FailsNamingWhatItAwaitedWhenTheDeadlinePasses) {
  testing::qtApplication();
  int looks = 0;
  const auto result = testing::waitUntil(
      "the impossible",
      [&] {
        ++looks;
        return false;
      },
      30);
  EXPECT_FALSE(result);
  EXPECT_EQ(std::string(result.message()), "waited 30 ms for the impossible, in vain");
  // It looked more than once: the events it ran in between woke it again.
  EXPECT_GT(looks, 1);
}

} // namespace
} // namespace tamberlyn
