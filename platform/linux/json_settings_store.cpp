/*
 * Holds one settings domain as a JSON object in memory and writes the whole of it back to disk
 * when a value changes. The constructor loads the file once; after that the getters answer from
 * values_ alone, so edits made to the file by others are not seen and the next write replaces
 * them. The setters and remove change values_ and call persist under one hold of mutex_, which the
 * getters take too. A typed getter gives nothing both for an absent key and for a value of another
 * type; contains tells the two apart.
 */
#include "platform/linux/json_settings_store.h"

#include "kit/runtime/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

const Log& settingsLog() {
  static const Log log("settings");
  return log;
}

// Settings are a handful of small values; anything larger is not a settings file.
constexpr off_t maximumFileSize = 4 * 1024 * 1024;

// Gives the text only after reading to the end of the file, so a failed or oversized read never
// passes for a shorter settings file. An empty file gives an empty string, not nothing.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::string> result;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maximumFileSize) {
    std::string text;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        break;
      if (n == 0) {
        result = std::move(text);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is checked again on what was really read:
      // 4194304 bytes pass, one more does not.
      if (text.size() > static_cast<std::size_t>(maximumFileSize))
        break;
    }
  }
  ::close(fd);
  return result;
}

// write may take only part of the data: if 4096 of 10000 bytes go out, the loop goes on with the
// remaining 5904. A return of zero counts as failure, since retrying it could loop forever.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace

JsonFileSettingsStore::JsonFileSettingsStore(std::filesystem::path folder, std::string_view domain)
    : folder_(std::move(folder)), file_(folder_ / (std::string(domain) + ".json")) {
  load();
}

std::filesystem::path JsonFileSettingsStore::standardFolder() {
  return Paths::current().userConfiguration() / "tamberlyn";
}

std::filesystem::path JsonFileSettingsStore::targetPath() const {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(file_, error)))
    return file_;
  if (auto resolved = fs::canonical(file_, error); !error)
    return resolved;
  // A link to a file not made yet: the first write makes it there.
  const auto pointsTo = fs::read_symlink(file_, error);
  if (error)
    return file_;
  // A relative link counts from the folder it lies in, not from the working directory:
  // ../shared/a.json in /home/u/conf becomes /home/u/conf/../shared/a.json.
  return pointsTo.is_absolute() ? pointsTo : file_.parent_path() / pointsTo;
}

void JsonFileSettingsStore::load() {
  std::error_code error;
  const auto target = targetPath();
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, error)))
    return;
  const auto text = readWholeFile(target);
  if (text) {
    // With exceptions off a syntax error gives a discarded value, which is no object, so broken
    // text and valid JSON such as [1] take the same path below.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      values_ = std::move(parsed);
      return;
    }
  }
  // Keep the damaged file for the user and start afresh; the next write would replace it.
  auto aside = target;
  aside += ".damaged";
  std::filesystem::rename(target, aside, error);
  settingsLog().error("settings file could not be read and was moved aside: {}",
                      logPublic(aside.string()));
}

std::optional<bool> JsonFileSettingsStore::boolean(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean())
    return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> JsonFileSettingsStore::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> JsonFileSettingsStore::integer(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // as well, so this case comes first. 9223372036854775808 is one above the int64 maximum and
  // gives nothing instead of a negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer())
    return it->get<std::int64_t>();
  // A whole number written as a fraction still counts: 3.0 gives 3, while 3.5 gives nothing.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // 2^63 is the first double beyond the range; every double below it converts exactly.
    if (!std::isfinite(value) || std::trunc(value) != value || value < -9223372036854775808.0 ||
        value >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<double> JsonFileSettingsStore::number(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_number())
    return std::nullopt;
  if (it->is_number_unsigned())
    return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_integer())
    return static_cast<double>(it->get<std::int64_t>());
  return it->get<double>();
}

bool JsonFileSettingsStore::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

void JsonFileSettingsStore::setBoolean(std::string_view key, bool value) {
  store(key, value);
}
void JsonFileSettingsStore::setString(std::string_view key, std::string_view value) {
  store(key, std::string(value));
}
void JsonFileSettingsStore::setInteger(std::string_view key, std::int64_t value) {
  store(key, value);
}
void JsonFileSettingsStore::setNumber(std::string_view key, double value) {
  // JSON has no form for infinities or NaN; such a value is refused rather than stored as null.
  if (!std::isfinite(value)) {
    settingsLog().error("refused to store a non-finite number under {}", logPublic(key));
    return;
  }
  store(key, value);
}

void JsonFileSettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end())
    return;
  values_.erase(it);
  persist();
}

// The mutex stays held through the disk write, so two setters cannot put an older dictionary over
// a newer one. A failed write is logged and leaves the new value in memory, to go out with the
// next write that succeeds.
void JsonFileSettingsStore::store(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  persist();
}

bool JsonFileSettingsStore::persist() const {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) {
    settingsLog().error("settings folder could not be made: {}", logPublic(error.message()));
    return false;
  }
  // Replacing the user's link by a file would cut it off from where they keep the settings.
  const auto target = targetPath();
  const auto folder = target.parent_path();
  // The temporary file sits beside the target because rename works only within one file system.
  // For app.json the pattern is .app.json.XXXXXX, whose last six letters mkstemp replaces in
  // place.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data()); // O_EXCL, mode 0600
  if (fd < 0) {
    settingsLog().error("settings could not be written (errno {})", errno);
    return false;
  }
  // Text that is not UTF-8 is written with replacement characters rather than throwing here.
  const std::string text =
      values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The data must be on disk before the rename; otherwise a crash could leave the settings name on
  // an empty or partial file.
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  // Closed in a statement of its own, so the descriptor is released even after a failed write.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    settingsLog().error("settings could not be written (errno {})", errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

} // namespace tamberlyn
