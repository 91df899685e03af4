/*
 * Walks a /proc-style tree in two passes and turns processes into application names. The first
 * pass opens each numbered folder owned by the user, tries three name sources against the wanted
 * list and notes the parent. The second drops helpers and repeats. The helper functions take the
 * open folder, not its path, and answer nothing when a read fails, so a process that ends during
 * the scan is simply passed over.
 */
#include "platform/linux/proc_running_apps.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

// The trailing '=' is part of the match, so a longer variable such as
// GIO_LAUNCHED_DESKTOP_FILE_PID is not taken for this one.
constexpr std::string_view desktopFileVariable = "GIO_LAUNCHED_DESKTOP_FILE=";
constexpr std::string_view desktopSuffix = ".desktop";
// A process table is large but not endless; the environment is only searched near its start.
constexpr std::size_t maxProcesses = 1 << 16;
constexpr std::size_t maxEnvironmentBytes = 64 * 1024;
constexpr std::size_t maxStatBytes = 4096;

// Up to `limit` bytes of a file below `folder`, not followed through a link.
std::optional<std::string> readBounded(int folder, const char* name, std::size_t limit) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so reading goes on until end of file or the limit. An
  // error midway keeps the bytes already read.
  while (got < limit) {
    const auto n = ::read(fd, out.data() + got, limit - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> desktopName(int folder) {
  const auto environment = readBounded(folder, "environ", maxEnvironmentBytes);
  if (!environment)
    return std::nullopt;
  std::string_view rest = *environment;
  while (!rest.empty()) {
    // The last entry may lack its terminating zero; the rest of the text then counts as the entry.
    const auto end = std::min(rest.find('\0'), rest.size());
    const auto entry = rest.substr(0, end);
    if (entry.starts_with(desktopFileVariable)) {
      auto name = baseName(entry.substr(desktopFileVariable.size()));
      // "/usr/share/applications/editor.desktop" has become "editor.desktop" here and ends as
      // "editor".
      if (name.ends_with(desktopSuffix))
        name.remove_suffix(desktopSuffix.size());
      return name.empty() ? std::nullopt : std::optional(std::string(name));
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

std::optional<std::string> executableName(int folder) {
  char target[4096];
  const auto n = ::readlinkat(folder, "exe", target, sizeof target);
  // readlinkat adds no terminating zero and cuts silently, so a completely filled buffer counts as
  // a failure, not as a path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
    return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(n));
  // A replaced executable still names its old file.
  if (path.ends_with(" (deleted)"))
    path.remove_suffix(10);
  const auto name = baseName(path);
  return name.empty() ? std::nullopt : std::optional(std::string(name));
}

// The kernel keeps only 15 characters of a program's command name, so this last resort cannot
// match a longer name in the list.
std::optional<std::string> commandName(int folder) {
  auto comm = readBounded(folder, "comm", 64);
  if (!comm)
    return std::nullopt;
  if (const auto newline = comm->find('\n'); newline != std::string::npos)
    comm->resize(newline);
  return comm->empty() ? std::nullopt : comm;
}

// The parent process id from "stat": the field after the command name's closing parenthesis.
std::optional<std::int64_t> parentOf(int folder) {
  const auto stat = readBounded(folder, "stat", maxStatBytes);
  if (!stat)
    return std::nullopt;
  // The command name may itself hold spaces and parentheses, hence the search from the end. In "12
  // (a) b) S 77 1" the last ')' is followed by " S ", so the parent, 77, begins four characters
  // after it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size())
    return std::nullopt;
  // ") S 1234 ..."
  const char* first = stat->data() + close + 4;
  const char* last = stat->data() + stat->size();
  std::int64_t parent = 0;
  if (std::from_chars(first, last, parent).ec != std::errc{})
    return std::nullopt;
  return parent;
}

std::optional<std::int64_t> processNumber(std::string_view name) {
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a positive number: "self", "12a", "0" and values too large for 64 bits
  // are all refused.
  if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

} // namespace

// Process names are lowered before the lookup but these are not, so an entry with capitals would
// never match.
ProcRunningApps::ProcRunningApps(std::set<std::string> names, std::filesystem::path procRoot,
                                 uid_t user)
    : names_(std::move(names)), root_(std::move(procRoot)), user_(user) {}

std::vector<RunningApp> ProcRunningApps::runningApps() {
  struct Process {
    std::string name;
    std::int64_t parent = 0;
  };
  std::map<std::int64_t, Process> known;
  if (names_.empty())
    return {};
  std::error_code error;
  std::size_t seen = 0;
  for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end;
       it.increment(error)) {
    if (++seen > maxProcesses)
      break;
    const auto pid = processNumber(it->path().filename().native());
    if (!pid)
      continue;
    // The open folder stays tied to this process: if it ends and its number is reused, later reads
    // fail instead of describing the newcomer.
    const int folder = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder < 0)
      continue;
    struct stat owner {};
    if (::fstat(folder, &owner) == 0 && owner.st_uid == user_) {
      // The order is the precedence, but a name that is not in the list does not end the search;
      // the next source is still tried.
      for (const auto& read : {desktopName, executableName, commandName}) {
        const auto name = read(folder);
        if (name && names_.contains(lowerAscii(*name))) {
          // An unreadable parent becomes 0, which processNumber never accepts as a key, so the
          // process counts as having no known parent.
          known[*pid] = {lowerAscii(*name), parentOf(folder).value_or(0)};
          break;
        }
      }
    }
    ::close(folder);
  }
  std::vector<RunningApp> apps;
  std::set<std::string> reported;
  // The map runs in ascending process number. With "editor" as 100 (parent 1), 120 (parent 100)
  // and 300 (parent 1), 100 is reported, 120 is dropped as its helper and 300 because the name is
  // already in `reported`.
  for (const auto& [pid, process] : known) {
    const auto parent = known.find(process.parent);
    if (parent != known.end() && parent->second.name == process.name)
      continue; // a helper process of an application already counted
    if (reported.insert(process.name).second)
      apps.push_back({pid, process.name});
  }
  return apps;
}

} // namespace tamberlyn
