/*
 * Checks the executor that owns a thread and the loop that borrows the caller's, using real
 * threads and real delays. Work goes in through post, after or every, and a Latch tells the test
 * thread when work on another thread has run. Results are read only once the latch opens or run
 * returns. Timer handles are kept in variables because a timer stops when its handle goes.
 */
#include "kit/runtime/asio_executor.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace tamberlyn {
namespace {

// Waits for a condition set from another thread, with a bound so a fault fails instead of hanging.
class Latch {
public:
  explicit Latch(int count) : count_(count) {}
  void countDown() {
    std::lock_guard lock(mutex_);
    // Notifying under the lock keeps a woken waiter from returning and destroying the condition
    // variable while it is still in use. The count may pass zero, as with a repeating timer that
    // keeps ticking.
    if (--count_ <= 0)
      done_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = 5000ms) {
    std::unique_lock lock(mutex_);
    // The count is tested before sleeping, so a countDown that came first is not missed; false
    // means the bound ran out.
    return done_.wait_for(lock, bound, [&] { return count_ <= 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_;
};

TEST(ThreadExecutor, RunsPostedWorkInOrderOnItsOwnThread) {
  ThreadExecutor net("com.vellacourt.tamberlyn.host.network");
  std::vector<int> order;
  std::thread::id workThread;
  bool current = false;
  Latch done(1);
  for (int i = 0; i < 100; ++i)
    net.post([&, i] { order.push_back(i); });
  // Posted last, so by the time it runs the hundred earlier items are done, and the latch's mutex
  // makes their writes visible to the test thread.
  net.post([&] {
    workThread = std::this_thread::get_id();
    current = net.isCurrent();
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_NE(workThread, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_FALSE(net.isCurrent());
}

TEST(ThreadExecutor, TimersFireInDueOrderAndCancelledOnesNever) {
  ThreadExecutor q("timers");
  std::mutex mutex;
  std::vector<std::string> fired;
  Latch done(1);
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    fired.push_back(std::move(what));
  };
  TimerHandle cancelled;
  // Armed first but due last, so the expected order can come only from the due times.
  TimerHandle late = q.after(40ms, [&] {
    record("late");
    done.countDown();
  });
  TimerHandle early = q.after(5ms, [&] { record("early"); });
  // Cancelled on the queue itself, before it can be due: it must never run.
  q.post([&] {
    cancelled = q.after(20ms, [&] { record("cancelled"); });
    cancelled.cancel();
  });
  ASSERT_TRUE(done.wait());
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST(ThreadExecutor, RepeatingTimerStopsWhenItsHandleGoes) {
  ThreadExecutor q("repeat");
  std::atomic<int> ticks{0};
  Latch three(3);
  auto timer = std::make_unique<TimerHandle>(q.every(1ms, 1ms, 0ms, [&] {
    ++ticks;
    three.countDown();
  }));
  ASSERT_TRUE(three.wait());
  Latch dropped(1);
  q.post([&] {
    timer.reset(); // dropped on the owning queue: no tick may follow
    dropped.countDown();
  });
  ASSERT_TRUE(dropped.wait());
  const int atDrop = ticks.load();
  Latch flushed(1);
  // Twenty milliseconds leave room for many 1 ms ticks to show up if the timer were still alive.
  auto probe = q.after(20ms, [&] { flushed.countDown(); });
  ASSERT_TRUE(flushed.wait());
  EXPECT_EQ(ticks.load(), atDrop);
}

TEST(ThreadExecutor, DestroyingItWithPendingTimersAndWorkIsClean) {
  TimerHandle outlivesExecutor;
  {
    ThreadExecutor q("short");
    outlivesExecutor = q.after(1h, [] {});
    for (int i = 0; i < 10; ++i)
      q.post([] { std::this_thread::sleep_for(1ms); });
  }
  outlivesExecutor.cancel(); // its executor is gone: cancelling must not touch it
  SUCCEED();
}

TEST(MainLoop, RunsOnTheCallingThreadUntilQuitFromAnotherThread) {
  MainLoop main;
  ThreadExecutor net("net");
  std::thread::id ranOn;
  main.post([&] {
    ranOn = std::this_thread::get_id();
    net.post([&] { main.quit(); });
  });
  main.run();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainLoop, QuitBeforeRunEndsTheNextRunAndTheLoopCanRunAgain) {
  MainLoop main;
  // A quit with no run in progress is remembered and used up by the next run, so the second run
  // works normally.
  main.quit();
  main.run(); // returns at once
  int ran = 0;
  main.post([&] {
    ++ran;
    main.quit();
  });
  main.run();
  EXPECT_EQ(ran, 1);
}

TEST(MainLoop, TimerOnTheMainLoopQuitsIt) {
  MainLoop main;
  bool fired = false;
  auto timer = main.after(10ms, [&] {
    fired = main.isCurrent();
    main.quit();
  });
  main.run();
  EXPECT_TRUE(fired);
}

} // namespace
} // namespace tamberlyn
