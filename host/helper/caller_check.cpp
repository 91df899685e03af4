#include "host/helper/caller_check.h"

#include "host/core/bundle_info.h"
#include "kit/protocol/unique_fd.h"
#include "platform/bundle_manifest.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tamberlyn {

namespace {

std::string procPath(pid_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + (entry.empty() ? "" : "/") + std::string(entry);
}

// The process's start time in clock ticks (field 22 of its stat line); nothing when gone.
std::optional<std::string> startTime(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string line;
  if (!std::getline(in, line))
    return std::nullopt;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::size_t at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = line.find(' ', at);
    if (at == std::string::npos)
      return std::nullopt;
    ++at;
  }
  return line.substr(at, line.find(' ', at) - at);
}

// True while the process behind `pidfd` has not exited.
bool stillRunning(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

// The signers a caller's bundle may have: those `satisfies` can accept under `requirement`.
std::vector<std::string> acceptedTeams(CodeRequirement requirement, const SigningTeams& teams) {
  if (!teams.release.empty())
    return {teams.release};
  if (requirement == CodeRequirement::team && !teams.own.empty())
    return {teams.own};
  return {};
}

std::optional<std::string> readProcFile(pid_t pid, std::string_view entry) {
  std::ifstream in(procPath(pid, entry), std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad())
    return std::nullopt;
  return text;
}

// The process's tracer from its status text; nothing when the line is missing.
std::optional<long> tracerPid(std::string_view status) {
  constexpr std::string_view label = "\nTracerPid:";
  const auto at = status.find(label);
  if (at == std::string_view::npos)
    return std::nullopt;
  auto rest = status.substr(at + label.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  long value = 0;
  const auto [end, problem] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (problem != std::errc())
    return std::nullopt;
  return value;
}

// Whether `pid` is in the same user and mount namespaces as `reference`; false when either
// cannot be read.
bool sharesNamespaces(pid_t pid, pid_t reference) {
  for (const char* kind : {"ns/user", "ns/mnt"}) {
    struct stat own {
    }, theirs{};
    if (::stat(procPath(pid, kind).c_str(), &own) != 0 ||
        ::stat(procPath(reference, kind).c_str(), &theirs) != 0 || own.st_dev != theirs.st_dev ||
        own.st_ino != theirs.st_ino)
      return false;
  }
  return true;
}

// Whether `path` lies inside `bundle`; its name there, '/' between components.
std::optional<std::string> nameInBundle(const std::filesystem::path& path,
                                        const std::filesystem::path& bundle) {
  const auto inBundle = path.lexically_relative(bundle);
  if (bundle.empty() || inBundle.empty() || *inBundle.begin() == ".." || !inBundle.is_relative() ||
      inBundle == ".")
    return std::nullopt;
  return inBundle.generic_string();
}

bool rootsAlone(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & 022) == 0;
}

} // namespace

std::vector<FileMapping> executableFileMappings(std::string_view maps) {
  std::vector<FileMapping> mappings;
  while (!maps.empty()) {
    const auto end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
    // address perms offset device inode, then the path after spaces
    std::string_view fields = line;
    std::string_view parts[5];
    bool complete = true;
    for (auto& part : parts) {
      const auto space = fields.find(' ');
      if (space == std::string_view::npos) {
        complete = false;
        break;
      }
      part = fields.substr(0, space);
      fields.remove_prefix(space + 1);
    }
    while (!fields.empty() && fields.front() == ' ')
      fields.remove_prefix(1);
    const std::string_view perms = parts[1];
    if (!complete || perms.size() < 3 || perms[2] != 'x' || fields.empty() || fields.front() != '/')
      continue;
    // The device as major:minor in hexadecimal, the inode in decimal.
    const auto colon = parts[3].find(':');
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(parts[3].data(), parts[3].data() + colon, major, 16).ec != std::errc() ||
        std::from_chars(parts[3].data() + colon + 1, parts[3].data() + parts[3].size(), minor, 16)
                .ec != std::errc() ||
        std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), inode).ec !=
            std::errc())
      continue;
    FileMapping mapping{std::string(fields), makedev(major, minor), static_cast<ino_t>(inode)};
    if (std::find(mappings.begin(), mappings.end(), mapping) == mappings.end())
      mappings.push_back(std::move(mapping));
  }
  return mappings;
}

std::vector<std::string> executableMappings(std::string_view maps) {
  std::vector<std::string> paths;
  for (auto& mapping : executableFileMappings(maps))
    if (std::find(paths.begin(), paths.end(), mapping.path) == paths.end())
      paths.push_back(std::move(mapping.path));
  return paths;
}

bool mappingIsThere(const FileMapping& mapping) {
  struct stat info {};
  if (::lstat(mapping.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_ino != mapping.inode)
    return false;
  // Some file systems (btrfs subvolumes, overlays) give stat a device number of their own and the
  // mapping the file system's: both are then anonymous devices (major 0), and the inode decides.
  return info.st_dev == mapping.device || (major(info.st_dev) == 0 && major(mapping.device) == 0);
}

bool mappingIsTrusted(std::string_view mappedPath, const std::filesystem::path& bundle) {
  constexpr std::string_view deleted = " (deleted)";
  if (mappedPath.ends_with(deleted))
    return false;
  const std::filesystem::path path{std::string(mappedPath)};
  const auto inBundle = path.lexically_relative(bundle);
  if (!bundle.empty() && !inBundle.empty() && *inBundle.begin() != ".." && inBundle.is_relative() &&
      inBundle != ".")
    return true;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !rootsAlone(info))
    return false;
  for (auto folder = path.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !rootsAlone(info))
      return false;
    if (folder == folder.root_path())
      return true;
  }
}

std::string_view callerVerdictName(CallerVerdict verdict) {
  switch (verdict) {
  case CallerVerdict::accepted:
    return "accepted";
  case CallerVerdict::otherUser:
    return "another user";
  case CallerVerdict::unverifiedProcess:
    return "unverifiable process";
  case CallerVerdict::unsignedCode:
    return "unsigned or foreign code";
  case CallerVerdict::dumpable:
    return "dumpable process";
  case CallerVerdict::foreignCode:
    return "traced or foreign code loaded";
  case CallerVerdict::otherNamespace:
    return "own namespaces";
  }
  return "refused";
}

CallerVerdict checkCaller(int connection, const CallerPolicy& policy, CallerProcess* caller) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof peer)
    return CallerVerdict::unverifiedProcess;
  if (caller) {
    caller->pid = peer.pid;
    caller->uid = peer.uid;
  }
  if (peer.uid != 0 && (!policy.recordedUid || peer.uid != *policy.recordedUid))
    return CallerVerdict::otherUser;

  // Pin the process: the kernel's handle of the connecting process where it gives one, else a
  // handle of the number checked against the process's start time.
  const auto before = startTime(peer.pid);
  const UniqueFd pidfd = pinPeerProcess(connection, peer.pid);
  if (!pidfd || !before)
    return CallerVerdict::unverifiedProcess;

  UniqueFd executable(::open(procPath(peer.pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
  std::error_code error;
  const auto executablePath = std::filesystem::read_symlink(procPath(peer.pid, "exe"), error);
  struct stat procInfo {};
  // The files in a process's /proc folder (not the folder itself) follow its dumpable flag.
  const bool procRead = ::stat(procPath(peer.pid, "stat").c_str(), &procInfo) == 0;
  const auto status = readProcFile(peer.pid, "status");
  const auto maps = readProcFile(peer.pid, "maps");
  // Still the same process after everything was read about it.
  if (!executable || error || !procRead || !status || !maps || startTime(peer.pid) != before ||
      !stillRunning(pidfd.get()))
    return CallerVerdict::unverifiedProcess;

  // Paths in its maps and its executable's link name files as the caller sees them: in
  // namespaces of its own (a library bound over a root-owned path) they could be other files.
  if (!sharesNamespaces(peer.pid, policy.namespaceReference))
    return CallerVerdict::otherNamespace;

  // The signed executable proves nothing about a process that someone traces, or into which
  // code from elsewhere was loaded (a preloaded library): such a caller could be made to say
  // anything.
  const auto tracer = tracerPid(*status);
  if (!tracer || *tracer != 0)
    return CallerVerdict::foreignCode;
  const auto mappings = executableFileMappings(*maps);
  for (const auto& mapped : mappings)
    if (!mappingIsTrusted(mapped.path, executablePath.parent_path()) || !mappingIsThere(mapped))
      return CallerVerdict::foreignCode;
  if (policy.afterMappingsRead)
    policy.afterMappingsRead();

  // A process that others of its user may attach to could be made to say anything; its /proc
  // entries belong to root only when it is not dumpable.
  if (policy.releaseInstall && procInfo.st_uid != 0)
    return CallerVerdict::dumpable;

  const auto bundle = executablePath.parent_path();
  // The caller controls its bundle: the signer is compared before any file is hashed, and the
  // whole check is bounded, so no bundle can hold this root process for long.
  const auto requirement = installRequirement(policy.releaseInstall);
  BundleCheckLimits limits;
  limits.teams = acceptedTeams(requirement, policy.teams);
  limits.deadline = std::chrono::steady_clock::now() + policy.checkTime;
  if (limits.teams.empty())
    return CallerVerdict::unsignedCode;
  const auto signedBundle = checkSignedBundle(bundle, limits);
  if (!satisfies(signedBundle.check, requirement, policy.teams))
    return CallerVerdict::unsignedCode;
  // What runs must be what was signed, not merely what the bundle holds now.
  const auto signedHash = signedBundle.fileHashes.find(executablePath.filename().string());
  const auto runningHash = boundedSha256(executable.get(), limits.maximumBytes, limits.deadline);
  if (signedHash == signedBundle.fileHashes.end() || !runningHash ||
      *runningHash != signedHash->second)
    return CallerVerdict::unsignedCode;
  // A file of the bundle is vouched for by its signature only: it must be named there, and
  // every mapped file must still be the very file that was mapped now that the bundle was
  // walked (a file renamed away meanwhile is not the one whose contents were checked).
  // What it maps now (a library loaded meanwhile included) is held to the same rules.
  const auto mapsAfter = readProcFile(peer.pid, "maps");
  if (!mapsAfter)
    return CallerVerdict::unverifiedProcess;
  auto allMappings = mappings;
  for (auto& mapped : executableFileMappings(*mapsAfter))
    if (std::find(allMappings.begin(), allMappings.end(), mapped) == allMappings.end())
      allMappings.push_back(std::move(mapped));
  for (const auto& mapped : allMappings) {
    const auto name = nameInBundle(mapped.path, bundle);
    if (name && !signedBundle.fileHashes.contains(*name))
      return CallerVerdict::unsignedCode;
    if (!mappingIsTrusted(mapped.path, bundle) || !mappingIsThere(mapped))
      return CallerVerdict::foreignCode;
  }
  if (startTime(peer.pid) != before || !stillRunning(pidfd.get()))
    return CallerVerdict::unverifiedProcess;
  if (caller)
    *caller = CallerProcess{peer.pid, peer.uid, *before, bundle};
  return CallerVerdict::accepted;
}

bool RefusalLogLimit::admit(uid_t uid, CallerVerdict verdict, Clock::time_point now,
                            std::size_t& suppressed) {
  std::lock_guard guard(mutex_);
  // Entries whose minute has passed say nothing any more; dropping them bounds the map.
  if (entries_.size() > 4096)
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.last >= interval; });
  auto [entry, added] = entries_.try_emplace({uid, verdict}, Entry{now, 0});
  if (!added && now - entry->second.last < interval) {
    ++entry->second.suppressed;
    return false;
  }
  suppressed = added ? 0 : entry->second.suppressed;
  entry->second = Entry{now, 0};
  return true;
}

std::optional<uid_t> readRecordedUid(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & 077) != 0 || info.st_size > 32)
    return std::nullopt;
  char text[33] = {};
  const auto count = ::read(fd.get(), text, 32);
  if (count <= 0)
    return std::nullopt;
  std::string_view digits(text, static_cast<std::size_t>(count));
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
    digits.remove_suffix(1);
  uid_t uid = 0;
  const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (problem != std::errc() || end != digits.data() + digits.size() || uid == 0)
    return std::nullopt;
  return uid;
}

} // namespace tamberlyn
