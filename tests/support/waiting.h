#pragma once
// Bounded waits shared by the test programs: work run on another queue, and conditions polled
// until a generous deadline. A deadline that passes fails the test; it never leaves work behind
// that still points at the caller's stack.
#include "kit/runtime/executor.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace tamberlyn::testing {

// Every wait in the tests gives up after this long: far beyond what the work needs on a loaded
// machine, so only a fault reaches it.
inline constexpr auto waitDeadline = std::chrono::seconds(5);

// Runs `work` on `queue` and returns its result. `work` may refer to the caller's stack, so a
// queue that does not answer in time ends the test program: returning or throwing would leave
// the posted work to run later against objects already gone.
template <typename F> auto runOn(Executor& queue, F work) -> decltype(work()) {
  using R = decltype(work());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  queue.post([promise, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(waitDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "work posted to a queue did not finish in time";
    std::abort();
  }
  return future.get();
}

// Polls `predicate` until it holds or `limit` has passed; the last answer.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::steady_clock::duration limit = waitDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate())
      return true;
    // Polling a condition, bounded by the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Runs `stop` when the scope ends, however the test leaves it: a failed ASSERT returning while a
// thread is still joinable would otherwise end the program instead of failing the test.
template <typename Stop> class OnScopeExit {
public:
  explicit OnScopeExit(Stop stop) : stop_(std::move(stop)) {}
  ~OnScopeExit() { stop_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

private:
  Stop stop_;
};

} // namespace tamberlyn::testing
