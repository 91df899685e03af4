/*
 * Keeps the count of failed password restarts in a small JSON file and derives from it how long
 * the next attempt must wait. `Store` reads the file afresh on each call and holds no count in
 * memory, so separate processes see the same state. The store does no locking itself: a caller
 * must hold one lock across `waitTime`, the attempt and `recordFailure` or `clear`.
 */
#include "host/helper/restart_attempts.h"

#include "host/core/roles.h"
#include "host/core/small_file.h"
#include "kit/crypto/random.h"
#include "kit/protocol/unique_fd.h"
#include "kit/runtime/log.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

RestartAttempts::Record JsonCoding<RestartAttempts::Record>::decode(const Json& value) {
  const Json& object = requireObject(value, "restart attempts");
  RestartAttempts::Record record;
  record.failures = readMember<std::int64_t>(object, "failures");
  record.last = readMember<SystemTime>(object, "last");
  return record;
}

Json JsonCoding<RestartAttempts::Record>::encode(const RestartAttempts::Record& record) {
  Json object = Json::object();
  writeMember(object, "failures", record.failures);
  writeMember(object, "last", record.last);
  return object;
}

namespace RestartAttempts {

namespace {

constexpr std::string_view tooManyPrefix = "Too many wrong passwords. Try again in ";
// The record is two numbers; anything bigger is not one.
constexpr std::size_t maximumFileSize = 4096;

double secondsBetween(SystemTime from, SystemTime to) {
  return std::chrono::duration<double>(to - from).count();
}

} // namespace

// The third failure gives 60 s, the fourth 120 s and the eighth 60 * 2^5 = 1920 s; from the ninth
// on it is 3600 s. Returning early for large counts also keeps the shift below within 64 bits.
std::optional<double> waitFor(std::int64_t failures) {
  if (failures < freeFailures)
    return std::nullopt;
  const auto doublings = failures - freeFailures;
  // 60 * 2^6 already exceeds the hour; larger counts stay at the hour.
  if (doublings >= 6)
    return maximumWait;
  return std::min(maximumWait, baseWait * static_cast<double>(std::int64_t{1} << doublings));
}

std::string tooManyMessage(double remaining) {
  // Rounded up so that the user isn't told to come back too early: 61 s left reads "2 minutes", 5
  // s left reads "1 minute".
  const auto minutes = static_cast<std::int64_t>(std::ceil(remaining / 60.0));
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, minutes).ptr;
  std::string message(tooManyPrefix);
  message.append(digits, end);
  message += minutes == 1 ? " minute." : " minutes.";
  return message;
}

Store::Store(std::filesystem::path folder, Now now)
    : folder_(std::move(folder)), now_(std::move(now)) {}

Record Store::load() const {
  const auto text = readSmallRegularFile(folder_ / fileName, maximumFileSize);
  if (!text)
    return {};
  Record record;
  try {
    record = JsonCoding<Record>::decode(parseJson(asBytes(*text), 4));
  } catch (const JsonDecodeError&) {
    return {};
  }
  // A `last` in the future gives a negative age and so doesn't expire the record.
  if (secondsBetween(record.last, now_()) > static_cast<double>(resetAge.count()))
    return {};
  return record;
}

std::optional<double> Store::waitTime() const {
  const auto record = load();
  const auto wait = waitFor(record.failures);
  if (!wait)
    return std::nullopt;
  const double sinceLast = secondsBetween(record.last, now_());
  // A clock set back makes `last` lie in the future: never wait longer than the count says.
  const double remaining = std::min(*wait, *wait - sinceLast);
  if (remaining > 0)
    return remaining;
  return std::nullopt;
}

void Store::recordFailure() {
  // Loading first means an expired record starts again at one. Two unlocked callers could read the
  // same count and lose a failure.
  auto record = load();
  ++record.failures;
  record.last = now_();
  save(record);
}

void Store::clear() {
  ::unlink((folder_ / fileName).c_str());
}

bool Store::save(const Record& record) {
  Bytes bytes;
  try {
    bytes = writeJson(JsonCoding<Record>::encode(record));
  } catch (const JsonEncodeError&) {
    return false;
  }
  // The folder is opened once and used for creating, renaming and deleting, so all of these act on
  // the same directory even if its path changes meanwhile.
  UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string temporary = std::string(fileName) + "-" + randomUuid();
  bool saved = false;
  if (folder) {
    UniqueFd file(::openat(folder.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Each step runs only if the one before succeeded, and a short write counts as failure.
    // Syncing before the rename keeps a crash from leaving the final name on a half-written
    // record.
    saved = static_cast<bool>(file) &&
            ::write(file.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(file.get()) == 0 &&
            ::renameat(folder.get(), temporary.c_str(), folder.get(),
                       std::string(fileName).c_str()) == 0;
    if (!saved && file)
      ::unlinkat(folder.get(), temporary.c_str(), 0);
    if (saved)
      ::fsync(folder.get());
  }
  if (!saved)
    loginAccessLog().error("helper: couldn't save the restart attempts: {}",
                           logPublic(std::string_view(std::strerror(errno))));
  return saved;
}

} // namespace RestartAttempts

} // namespace tamberlyn
