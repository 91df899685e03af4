#pragma once
// Who may call the helper daemon. The boundary is the caller's user: root, or the user recorded
// when login-window access was set up. On top of that the calling process, pinned so its number
// cannot be reused meanwhile, must run the executable of a bundle validly signed under the
// install requirement; and in a release install it must not be open to debugging by others
// (dumpable), since another process of that user could then steer it.
#include "host/core/signing_requirements.h"
#include "kit/protocol/unique_fd.h"
#include "platform/peer_process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlyn {

inline constexpr std::string_view callerUidFileName = ".caller-uid";
inline constexpr std::string_view refusedUnhardenedCallerMessage =
    "helper: refused a caller without the hardened runtime";

struct CallerPolicy {
  // The user recorded at set-up, besides root.
  std::optional<uid_t> recordedUid;
  bool releaseInstall = false;
  SigningTeams teams;
  // How long checking one caller's code may take at most.
  std::chrono::milliseconds checkTime{10'000};
  // The process whose user and mount namespaces a caller must share: the system's first
  // process (not the helper, whose mounts are private), so that no caller sees files other
  // than the ones checked here.
  pid_t namespaceReference = 1;
  // For tests: runs after the caller's mappings were read and before its bundle is checked.
  std::function<void()> afterMappingsRead;
};

enum class CallerVerdict {
  accepted,
  otherUser,
  unverifiedProcess,
  unsignedCode,
  dumpable,
  // Traced, or running code from files only root could not vouch for (a preloaded library).
  foreignCode,
  // In user or mount namespaces of its own, where a path can name other files than here.
  otherNamespace,
};

// Whether a file mapped executable into a caller may be there: inside its bundle, or a file that
// only root can have put where it is (it and every folder above it root's and writable by no one
// else). A file deleted since it was mapped is never vouched for.
bool mappingIsTrusted(std::string_view mappedPath, const std::filesystem::path& bundle);

// A file mapped executable: its path as the kernel names it and the file's device and inode.
struct FileMapping {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileMapping&, const FileMapping&) = default;
};

// The files mapped executable in the lines of a /proc/<pid>/maps text, each once; anonymous and
// kernel mappings (no path) are left out.
std::vector<FileMapping> executableFileMappings(std::string_view maps);
// Their paths alone.
std::vector<std::string> executableMappings(std::string_view maps);

// Whether the file at `mapping.path` is, here and now, the file that was mapped.
bool mappingIsThere(const FileMapping& mapping);

std::string_view callerVerdictName(CallerVerdict verdict);

// An accepted caller: what the system's authority needs to name it, and its bundle.
struct CallerProcess {
  pid_t pid = 0;
  uid_t uid = 0;
  // Its start time in clock ticks since boot, which with the pid names it for good.
  std::string startTime;
  // The bundle whose signed executable it runs.
  std::filesystem::path bundle;
};

// Checks the process at the other end of the connected Unix socket `connection`. When it is
// accepted, `caller` (if given) receives what was found of it.
CallerVerdict checkCaller(int connection, const CallerPolicy& policy,
                          CallerProcess* caller = nullptr);

// One log line per calling user and verdict a minute: any user can make connections refused,
// and must not be able to fill the log with them.
class RefusalLogLimit {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes interval{1};

  // Whether the refusal at `now` gets its line; `suppressed` then receives how many of the same
  // user and verdict were left out since the last line.
  bool admit(uid_t uid, CallerVerdict verdict, Clock::time_point now, std::size_t& suppressed);

private:
  struct Entry {
    Clock::time_point last;
    std::size_t suppressed = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<uid_t, CallerVerdict>, Entry> entries_;
};

// The recorded user: a decimal uid in `file`, which must be a regular file owned by root and
// readable by nobody else; nothing otherwise.
std::optional<uid_t> readRecordedUid(const std::filesystem::path& file);

} // namespace tamberlyn
