// Following who has seat0's screen against a stand-in for logind on a private bus.
#include "kit/runtime/asio_executor.h"
#include "platform/linux/logind_seat_screen.h"
#include "tests/platform/support/fake_logind.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Records each reported owner in order. Reports arrive on the queue's thread while the test thread
// reads them, hence the mutex around owners_.
class LogindSeatScreenTest : public test::PrivateBusTest {
protected:
  void watch(std::chrono::milliseconds interval) {
    screen_ =
        std::make_unique<LogindSeatScreen>(LogindSeatScreen::Options{bus_->address(), interval});
    screen_->start(queue_, [this](ScreenOwner owner) {
      EXPECT_TRUE(queue_->isCurrent());
      std::lock_guard lock(mutex_);
      owners_.push_back(owner);
    });
  }
  // Compares the whole history, so a repeated or extra report already recorded keeps this from
  // matching.
  bool reported(const std::vector<ScreenOwner>& expected) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return owners_ == expected;
    });
  }
  std::vector<ScreenOwner> owners() {
    std::lock_guard lock(mutex_);
    return owners_;
  }

  // screen_ is declared last and so destroyed first, while the queue, mutex and list its callback
  // uses still exist.
  std::shared_ptr<ThreadExecutor> queue_ = std::make_shared<ThreadExecutor>("seat test");
  std::mutex mutex_;
  std::vector<ScreenOwner> owners_;
  std::unique_ptr<LogindSeatScreen> screen_;
};

// The steady re-reading is far off: every change after the first report comes from the seat's
// announcement.
TEST_F(LogindSeatScreenTest, FollowsTheClassOfTheSeatsActiveSession) {
  if (busMissing())
    return;
  auto* logind = startLogind();
  ASSERT_TRUE(logind);
  // Ten minutes, far longer than the test should run.
  watch(600'000ms);
  std::vector<ScreenOwner> expected = {ScreenOwner::other};
  ASSERT_TRUE(reported(expected));
  struct Step {
    const char* sessionClass;
    ScreenOwner owner;
  };
  // Neighbouring steps have different owners, so each must add exactly one report; "lock-screen"
  // and an empty class both count as other.
  for (const auto& step :
       {Step{"greeter", ScreenOwner::loginScreen}, Step{"user", ScreenOwner::user},
        Step{"lock-screen", ScreenOwner::other}, Step{"greeter", ScreenOwner::loginScreen},
        Step{"", ScreenOwner::other}}) {
    logind->showOnSeat(step.sessionClass);
    expected.push_back(step.owner);
    EXPECT_TRUE(reported(expected)) << step.sessionClass << ": " << owners().size();
  }
  // An announcement that changes nothing reports nothing.
  const int reads = logind->seatReads();
  logind->showOnSeat("");
  // Waits until the seat has been read again, otherwise the final comparison could pass before the
  // announcement was handled.
  ASSERT_TRUE(eventually([&] { return logind->seatReads() > reads; }));
  // The watcher is taken down before the list is compared for the last time.
  screen_.reset();
  EXPECT_EQ(owners(), expected);
}

TEST_F(LogindSeatScreenTest, WithoutLogindTheOwnerIsUnknownUntilLogindAnswers) {
  if (busMissing())
    return;
  // The short interval lets the watcher try again soon, as logind starts only after the first
  // report.
  watch(20ms);
  ASSERT_TRUE(reported({ScreenOwner::other}));
  auto* logind = startLogind();
  ASSERT_TRUE(logind);
  logind->showOnSeat("greeter");
  // Other appears once: finding logind with the owner still other must add no second report before
  // the greeter's.
  EXPECT_TRUE(reported({ScreenOwner::other, ScreenOwner::loginScreen}));
}

} // namespace
} // namespace tamberlyn
