/*
 * Resolves one user's folders and rewrites macOS-style paths onto them. A Paths keeps a home
 * folder and an environment reader, and the folder methods consult the reader on each call, so a
 * changed XDG variable shows up without a new object, while home stays as constructed. `map`
 * gathers the folders into a table and swaps the first matching prefix. An empty or relative
 * environment value is passed over.
 */
#include "platform/paths.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tamberlyn {

namespace {

// The home folder from the password database, for processes started without $HOME.
std::filesystem::path homeFromPasswordDatabase() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry's strings did not fit, so the buffer doubles and the lookup runs again.
  // From 16384 bytes, six doublings reach the 1 MiB cap that ends the loop. The entry points into
  // this buffer, so the folder must be copied out before returning.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

// The rest of `path` after `prefix` when `path` is `prefix` itself or lies below it.
std::optional<std::string_view> remainderBelow(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  auto rest = path.substr(prefix.size());
  if (rest.empty())
    return rest;
  // Keeps a match to whole path components: "/Applications2" does not lie below "/Applications".
  if (rest.front() != '/')
    return std::nullopt;
  // Leading slashes must go because joining an absolute path with `/` would discard the target
  // folder: "~/Music" leaves "Music".
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  return rest;
}

} // namespace

Paths::Paths(std::filesystem::path home, Environment environment)
    : home_(std::move(home)), environment_(std::move(environment)) {}

Paths::Environment Paths::processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  };
}

Paths Paths::current() {
  auto environment = processEnvironment();
  std::filesystem::path home;
  if (auto value = environment("HOME"); value && !value->empty() && value->front() == '/') {
    home = *value;
  } else {
    home = homeFromPasswordDatabase();
  }
  return Paths(std::move(home), std::move(environment));
}

std::filesystem::path Paths::fromEnvironment(std::string_view variable,
                                             const std::filesystem::path& fallback) const {
  // Calling an empty std::function throws, so a Paths built without a reader goes straight to the
  // fallback.
  if (environment_) {
    if (auto value = environment_(variable); value && !value->empty() && value->front() == '/') {
      return *value;
    }
  }
  return fallback;
}

std::filesystem::path Paths::userApplicationSupport() const {
  return fromEnvironment("XDG_DATA_HOME", home_ / ".local" / "share");
}

std::filesystem::path Paths::userConfiguration() const {
  return fromEnvironment("XDG_CONFIG_HOME", home_ / ".config");
}

std::filesystem::path Paths::downloads() const {
  const auto fallback = home_ / "Downloads";
  if (environment_)
    if (auto value = environment_("XDG_DOWNLOAD_DIR");
        value && !value->empty() && value->front() == '/')
      return *value;
  std::ifstream file(userConfiguration() / "user-dirs.dirs");
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  constexpr std::string_view homePrefix = "$HOME/";
  for (std::string line; std::getline(file, line);) {
    // The first line starting with the key decides; later ones are not read.
    // `XDG_DOWNLOAD_DIR="$HOME/Files"` has its value from offset 18 to the closing quote, giving
    // home_ / "Files".
    if (line.rfind(key, 0) != 0)
      continue;
    const auto end = line.find('"', key.size());
    if (end == std::string::npos)
      return fallback;
    const std::string value = line.substr(key.size(), end - key.size());
    if (value.rfind(homePrefix, 0) == 0 && value.size() > homePrefix.size())
      return home_ / value.substr(homePrefix.size());
    if (!value.empty() && value.front() == '/')
      return value;
    return fallback;
  }
  return fallback;
}

std::filesystem::path Paths::userApplications() const {
  return home_ / "Applications";
}

std::filesystem::path Paths::map(std::string_view macPath) const {
  // Order matters: "~" also matches the longer "~/..." entries, so it must come after them. Each
  // call builds the whole table, which can include reading user-dirs.dirs.
  const std::array<std::pair<std::string_view, std::filesystem::path>, 8> table{{
      {"~/Library/Application Support", userApplicationSupport()},
      {"~/Downloads", downloads()},
      {"~/Applications", userApplications()},
      {"~", home_},
      {"/Library/Application Support", localApplicationSupport()},
      {"/Library/Logs", localLogs()},
      {"/Library/Audio/Plug-Ins/HAL", audioPlugIns()},
      {"/Applications", applications()},
  }};
  for (const auto& [prefix, target] : table) {
    if (auto rest = remainderBelow(macPath, prefix)) {
      // Joining an empty remainder would add a trailing slash, so an exact match returns the
      // target itself.
      return rest->empty() ? target : target / *rest;
    }
  }
  return std::filesystem::path(macPath);
}

} // namespace tamberlyn
