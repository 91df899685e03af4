// Every main or background queue keeps the same promises: order, timers, cancelling, posts from
// other threads and `isCurrent`. One typed suite holds them to it; what differs between a
// thread's queue, the headless main loop and Qt's loop follows in tests of their own.
#include "host/app/qt_main_queue.h"
#include "kit/runtime/asio_executor.h"
#include "tests/host/app/support/qt_application.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace tamberlyn {
namespace {

constexpr auto deadline = 5s;

// Drives one kind of queue: `drive` runs or waits until `finish` is called or the deadline
// passes, and says which came first.
template <typename Q> struct Loop;

template <> struct Loop<ThreadExecutor> {
  ThreadExecutor queue{"com.vellacourt.tamberlyn.test"};
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
  bool drive() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return finished; });
  }
};

template <> struct Loop<MainLoop> {
  MainLoop queue;
  std::atomic<bool> finished{false};
  void finish() {
    finished = true;
    queue.quit();
  }
  bool drive() {
    auto bound = queue.after(deadline, [this] { queue.quit(); });
    queue.run();
    return finished.load();
  }
};

// Qt's queue needs the application object before it is made.
struct WithQtApplication {
  WithQtApplication() { testing::qtApplication(); }
};

template <> struct Loop<QtMainQueue> : WithQtApplication {
  QtMainQueue queue;
  std::atomic<bool> finished{false};
  void finish() {
    finished = true;
    queue.quit();
  }
  bool drive() {
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [this] { queue.quit(); });
    bound.start(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
    queue.run();
    return finished.load();
  }
};

template <typename Q> class Executor : public ::testing::Test {
protected:
  // Made before the queue: Qt's queue needs the application object first.
  Loop<Q> loop;
  Q& queue() { return loop.queue; }
};

struct QueueNames {
  template <typename Q> static std::string GetName(int) {
    if constexpr (std::is_same_v<Q, ThreadExecutor>)
      return "ThreadExecutor";
    else if constexpr (std::is_same_v<Q, MainLoop>)
      return "MainLoop";
    else
      return "QtMainQueue";
  }
};

using Queues = ::testing::Types<ThreadExecutor, MainLoop, QtMainQueue>;
TYPED_TEST_SUITE(Executor, Queues, QueueNames);

TYPED_TEST(Executor, RunsPostedWorkInOrderOnItsOwnQueue) {
  auto& q = this->queue();
  std::vector<int> order;
  bool allCurrent = true;
  for (int i = 0; i < 100; ++i)
    q.post([&, i] {
      order.push_back(i);
      allCurrent = allCurrent && q.isCurrent();
    });
  q.post([&] { this->loop.finish(); });
  ASSERT_TRUE(this->loop.drive());
  EXPECT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(allCurrent);
  // A thread of its own is never the queue's.
  bool elsewhere = true;
  std::thread([&] { elsewhere = q.isCurrent(); }).join();
  EXPECT_FALSE(elsewhere);
}

TYPED_TEST(Executor, PostsFromOtherThreadsAllRunInEachThreadsOrder) {
  auto& q = this->queue();
  constexpr int threads = 4;
  constexpr int each = 50;
  std::map<int, std::vector<int>> seen; // touched on the queue only
  int total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        q.post([&, t, i] {
          seen[t].push_back(i);
          if (++total == threads * each)
            this->loop.finish();
        });
    });
  for (auto& poster : posters)
    poster.join();
  ASSERT_TRUE(this->loop.drive());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
  for (const auto& [thread, values] : seen) {
    EXPECT_EQ(values.size(), static_cast<std::size_t>(each)) << "thread " << thread;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "thread " << thread;
  }
}

// Work that keeps posting more work (a read whose completion starts the next read) never shuts
// out a timer that has come due: the queue takes turns.
TYPED_TEST(Executor, WorkThatKeepsPostingLetsADueTimerRun) {
  auto& q = this->queue();
  bool timerFired = false; // both touched on the queue only
  long spins = 0;
  TimerHandle timer;
  std::function<void()> spin = [&] {
    // Bounded, so a queue that did shut the timer out fails instead of hanging.
    if (timerFired || ++spins == 20'000'000) {
      this->loop.finish();
      return;
    }
    q.post([&] { spin(); });
  };
  q.post([&] {
    timer = q.after(0ms, [&] { timerFired = true; });
    spin();
  });
  ASSERT_TRUE(this->loop.drive());
  EXPECT_TRUE(timerFired) << spins << " tasks ran first";
}

TYPED_TEST(Executor, TimersFireInDueOrderOnTheQueueAndCancelledOnesNever) {
  auto& q = this->queue();
  std::mutex mutex;
  std::vector<std::string> fired;
  bool onQueue = true;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    fired.push_back(std::move(what));
    onQueue = onQueue && q.isCurrent();
  };
  // The queue waits at a gate while the timers are set and one is cancelled from another
  // thread, so that cancel comes before the timer can be due however loaded the machine is.
  std::promise<void> gate;
  q.post([opened = gate.get_future().share()] { opened.wait_for(deadline); });
  TimerHandle cancelled;
  TimerHandle cancelledElsewhere = q.after(25ms, [&] { record("cancelled elsewhere"); });
  std::thread([&] { cancelledElsewhere.cancel(); }).join();
  TimerHandle late = q.after(40ms, [&] {
    record("late");
    this->loop.finish();
  });
  TimerHandle early = q.after(5ms, [&] { record("early"); });
  // Cancelled on the queue itself, before it can be due: it must never run.
  q.post([&] {
    cancelled = q.after(20ms, [&] { record("cancelled"); });
    cancelled.cancel();
  });
  gate.set_value();
  ASSERT_TRUE(this->loop.drive());
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  EXPECT_TRUE(onQueue);
}

TYPED_TEST(Executor, RepeatingTimerTicksUntilItsHandleGoes) {
  auto& q = this->queue();
  std::atomic<int> ticks{0};
  int atDrop = -1;
  std::unique_ptr<TimerHandle> timer;
  TimerHandle probe;
  q.post([&] {
    timer = std::make_unique<TimerHandle>(q.every(1ms, 2ms, 0ms, [&] {
      if (++ticks != 3)
        return;
      timer.reset(); // dropped on the owning queue from its own tick: no tick may follow
      atDrop = ticks.load();
      probe = q.after(30ms, [&] { this->loop.finish(); });
    }));
  });
  ASSERT_TRUE(this->loop.drive());
  EXPECT_EQ(atDrop, 3);
  EXPECT_EQ(ticks.load(), 3);
}

TYPED_TEST(Executor, ADueTimerWaitsForWorkPostedBeforeIt) {
  auto& q = this->queue();
  std::vector<std::string> order;
  TimerHandle zero;
  q.post([&] {
    zero = q.after(0ms, [&] {
      order.push_back("timer");
      this->loop.finish();
    });
    q.post([&] { order.push_back("posted"); });
  });
  ASSERT_TRUE(this->loop.drive());
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "timer"}));
}

TYPED_TEST(Executor, HandlesThatOutliveTheQueueCancelCleanly) {
  TimerHandle outlivesQueue;
  auto captured = std::make_shared<int>(0);
  {
    Loop<TypeParam> shortLived;
    outlivesQueue = shortLived.queue.after(1h, [captured] {});
    for (int i = 0; i < 10; ++i)
      shortLived.queue.post([captured] {});
  }
  outlivesQueue.cancel(); // its queue is gone: cancelling must not touch it
  // The dropped work released what it held.
  EXPECT_EQ(captured.use_count(), 1);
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

TEST(MainLoop, QuitEndsTheRunAfterTheRunningTaskAndTheNextRunTakesTheRest) {
  MainLoop main;
  std::vector<int> ran;
  main.post([&] {
    ran.push_back(1);
    main.quit();
  });
  main.post([&] { ran.push_back(2); });
  main.run();
  EXPECT_EQ(ran, std::vector<int>{1});
  main.post([&] {
    ran.push_back(3);
    main.quit();
  });
  main.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainQueue, APostAfterQuitNeverRunsAndIsReleased) {
  Loop<QtMainQueue> loop;
  auto held = std::make_shared<int>(0);
  bool late = false;
  loop.queue.post([&] {
    loop.finish();
    // Posted while quitting, from the queue and from another thread: neither may run.
    loop.queue.post([&late, held] { late = true; });
    std::thread([&] { loop.queue.post([&late, held] { late = true; }); }).join();
  });
  ASSERT_TRUE(loop.drive());
  loop.queue.post([&late, held] { late = true; });
  // Events still queued in Qt are handled if anything spins the loop again.
  QCoreApplication::processEvents();
  EXPECT_FALSE(late);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(QtMainQueue, QtsOwnCallbacksOnTheMainThreadCountAsTheQueue) {
  Loop<QtMainQueue> loop;
  bool current = false;
  // What QML's calls into the controller look like: Qt calls us, not a task of ours.
  QTimer::singleShot(0, [&] {
    current = loop.queue.isCurrent();
    loop.finish();
  });
  ASSERT_TRUE(loop.drive());
  EXPECT_TRUE(current);
}

TEST(QtMainQueue, QuitBeforeRunEndsTheRunAtOnce) {
  Loop<QtMainQueue> loop;
  loop.queue.quit();
  EXPECT_EQ(loop.queue.run(), 0);
}

// Whether an event loop started now on Qt's thread runs until it is told to end.
bool aLaterLoopStillRuns() {
  QEventLoop later;
  bool ended = false;
  QTimer::singleShot(1, &later, [&] {
    ended = true;
    later.exit(7);
  });
  return later.exec() == 7 && ended;
}

// A quit the queue's own run never sees (before the run, from another thread after it) ends only
// that run: the windows' dialogs and a test's waits start event loops of their own afterwards.
TEST(QtMainQueue, AQuitOutsideItsRunEndsNoOtherLoop) {
  {
    Loop<QtMainQueue> loop;
    loop.queue.quit();
    (void)loop.queue.run();
    EXPECT_TRUE(aLaterLoopStillRuns()) << "quit before the run";
  }
  {
    Loop<QtMainQueue> loop;
    loop.queue.post([&] { loop.finish(); });
    ASSERT_TRUE(loop.drive());
    std::thread([&] { loop.queue.quit(); }).join();
    EXPECT_TRUE(aLaterLoopStillRuns()) << "quit from another thread after the run";
  }
  {
    // A quit from another thread while the run starts still ends it.
    Loop<QtMainQueue> loop;
    std::thread quitter([&] { loop.finish(); });
    EXPECT_TRUE(loop.drive());
    quitter.join();
    EXPECT_TRUE(aLaterLoopStillRuns()) << "quit while the run started";
  }
}

} // namespace
} // namespace tamberlyn
