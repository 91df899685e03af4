#pragma once
// Process-wide state a test changes for a while: the log's sink and environment variables. Each
// guard puts the previous state back however the scope ends, so a failed ASSERT that returns
// early never leaves a sink pointing at a dead stack frame, nor a variable changed for the tests
// that follow.
#include "kit/runtime/log.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlyn::testing {

class ScopedLogSink {
public:
  explicit ScopedLogSink(Log::Sink sink) : previous_(Log::setSink(std::move(sink))) {}
  ~ScopedLogSink() { restore(); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

  // Puts the previous sink back now; later calls do nothing.
  void restore() {
    if (!restored_)
      Log::setSink(std::move(previous_));
    restored_ = true;
  }

private:
  Log::Sink previous_;
  bool restored_ = false;
};

// The messages logged while it lives, from any thread; with a category, only that category's.
// `onLine` runs for each kept message as it is logged, on the thread that logged it.
class LogLines {
public:
  explicit LogLines(std::optional<std::string> category = std::nullopt,
                    std::function<void(const std::string&)> onLine = {})
      : category_(std::move(category)), onLine_(std::move(onLine)),
        sink_([this](const LogRecord& record) { keep(record); }) {}

  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // How many kept messages contain `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  // Stops collecting and puts the previous sink back.
  void stop() { sink_.restore(); }

private:
  void keep(const LogRecord& record) {
    if (category_ && record.category != *category_)
      return;
    {
      std::lock_guard guard(mutex_);
      lines_.push_back(record.message);
    }
    if (onLine_)
      onLine_(record.message);
  }

  const std::optional<std::string> category_;
  const std::function<void(const std::string&)> onLine_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Last, so that the sink is put back before the rest goes.
  ScopedLogSink sink_;
};

class ScopedEnvironmentVariable {
public:
  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str()))
      previous_ = before;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnvironmentVariable() {
    if (previous_)
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

} // namespace tamberlyn::testing
