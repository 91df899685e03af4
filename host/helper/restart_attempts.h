#pragma once
// Wrong disk-unlock passwords are counted in a small root-only file; after three, further
// password restarts wait 60 s, doubling up to an hour, and a day after the latest failure the
// count is forgotten. A plain restart is never throttled.
#include "kit/protocol/json.h"
#include "kit/runtime/secret_bytes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

namespace RestartAttempts {

inline constexpr std::string_view fileName = ".restart-attempts";
// Taken with flock by every password restart, across processes.
inline constexpr std::string_view lockFileName = ".restart-attempts.lock";
inline constexpr std::chrono::seconds resetAge{86'400};
inline constexpr std::int64_t freeFailures = 3;
inline constexpr double baseWait = 60;
inline constexpr double maximumWait = 3'600;

struct Record {
  std::int64_t failures = 0;
  SystemTime last{};
};

// The wait that `failures` counted failures impose after the latest; none below three.
std::optional<double> waitFor(std::int64_t failures);

// "Too many wrong passwords. Try again in N minute(s)." for a remaining wait in seconds.
std::string tooManyMessage(double remaining);

class Store {
public:
  using Now = std::function<SystemTime()>;
  Store(std::filesystem::path folder, Now now);

  // The record on file, or the empty record when it is missing, unreadable or expired.
  Record load() const;
  // How long the next password attempt must still wait; none when it may be made now. A `last`
  // in the future never makes the wait longer than the one the count imposes.
  std::optional<double> waitTime() const;
  void recordFailure();
  void clear();
  // Replaces the file atomically (0600, fsynced); false when that failed (logged).
  bool save(const Record& record);

  const std::filesystem::path& folder() const { return folder_; }

private:
  std::filesystem::path folder_;
  Now now_;
};

} // namespace RestartAttempts

TAMBERLYN_JSON_CODING(RestartAttempts::Record);

} // namespace tamberlyn
