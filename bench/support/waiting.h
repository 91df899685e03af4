#pragma once
// Bounded waits for the benchmarks: work run on another queue and results awaited, each with a
// deadline far beyond what a loaded machine needs. One that passes ends the program with a clear
// message: the work still pending may refer to objects of the caller's that would be gone.
#include "kit/runtime/executor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace tamberlyn::bench {

inline constexpr auto waitDeadline = std::chrono::seconds(30);

// Waits for `promise`'s value; ends the program when it does not come in time.
template <typename T> void awaitOrAbort(std::promise<T>& promise, const char* what) {
  if (promise.get_future().wait_for(waitDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "benchmark: %s within %lld s\n", what,
                 static_cast<long long>(waitDeadline.count()));
    std::abort();
  }
}

// Runs `work` on `executor` and returns its result.
template <typename F> auto runOn(Executor& executor, F work) -> decltype(work()) {
  using R = decltype(work());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  executor.post([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<R>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  if (future.wait_for(waitDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "benchmark: work posted to a queue did not finish in time\n");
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
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polling, bounded by the deadline
  }
  return predicate();
}

} // namespace tamberlyn::bench
