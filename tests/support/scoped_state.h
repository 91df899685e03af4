#pragma once
// Process-wide state a test changes for a while: the log's sink and environment variables. Each
// guard puts the previous state back however the scope ends, so a failed ASSERT that returns
// early never leaves a sink pointing at a dead stack frame, nor a variable changed for the tests
// that follow.
#include "kit/runtime/log.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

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
