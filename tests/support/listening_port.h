#pragma once
// The port a host's listener got, read from its log line, for tests that run a whole host
// program on port 0: a port found free and released before the program binds it could be taken
// by another test running in parallel.
#include "kit/runtime/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::testing {

class ListeningPortLog {
public:
  // Takes the log over for its lifetime; every line still reaches standard error.
  ListeningPortLog() {
    previous_ = Log::setSink([this](const LogRecord& record) {
      std::fprintf(stderr, "[%s] %s\n", record.category.c_str(), record.message.c_str());
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(record.message);
      }
      if (record.category != "listener" || !record.message.starts_with(prefix))
        return;
      const std::string digits = record.message.substr(prefix.size());
      std::lock_guard lock(mutex_);
      if (!port_ && !digits.empty() && digits.size() <= 5 &&
          digits.find_first_not_of("0123456789") == std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoul(digits));
      }
    });
  }
  ~ListeningPortLog() { Log::setSink(previous_); }
  ListeningPortLog(const ListeningPortLog&) = delete;
  ListeningPortLog& operator=(const ListeningPortLog&) = delete;

  // The first port a listener reported; nothing before it listens.
  std::optional<std::uint16_t> port() const {
    std::lock_guard lock(mutex_);
    return port_;
  }

  // How many lines said exactly `message`, in any category.
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), message));
  }

private:
  static constexpr std::string_view prefix = "listening on port ";
  mutable std::mutex mutex_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> messages_;
  Log::Sink previous_;
};

} // namespace tamberlyn::testing
