#include "host/helper/helper_daemon.h"

#include "host/core/bundle_info.h"
#include "host/core/roles.h"
#include "host/helper/access_store.h"
#include "host/helper/app_update.h"
#include "host/helper/helper_frame_io.h"
#include "host/helper/helper_status.h"
#include "host/helper/run_tool.h"
#include "host/helper/unix_helper_connection.h"
#include "kit/protocol/unique_fd.h"
#include "kit/runtime/log.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn {

namespace {

// Calls served at once; a connection beyond them is closed at once.
constexpr int maximumConcurrentCalls = 16;

using Steady = std::chrono::steady_clock;

// The app sends the status request and one real request; nothing more is read.
constexpr int requestsPerConnection = 2;
constexpr std::chrono::milliseconds exitDelay{1'000};

struct DaemonState {
  const HelperDaemonOptions& options;
  HelperRestarter restarter;
  std::mutex mutex;
  std::condition_variable idle;
  int handlers = 0;
  std::optional<Steady::time_point> exitAt;
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  RefusalLogLimit refusals;

  explicit DaemonState(const HelperDaemonOptions& daemonOptions)
      : options(daemonOptions),
        restarter(daemonOptions.shutdownTool, daemonOptions.diskUnlock,
                  RestartAttempts::Store(daemonOptions.supportDirectory, daemonOptions.now),
                  daemonOptions.sessionManager) {}

  void scheduleExit() {
    {
      std::lock_guard guard(mutex);
      if (!exitAt)
        exitAt = Steady::now() + exitDelay;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }
};

CallerPolicy policyFor(const HelperDaemonOptions& options) {
  CallerPolicy policy;
  policy.recordedUid = readRecordedUid(options.supportDirectory / callerUidFileName);
  policy.releaseInstall = options.releaseInstall;
  policy.teams = options.teams;
  policy.namespaceReference = options.namespaceReference;
  return policy;
}

// Whether the system's authority lets the caller's process (by pid, start time and uid, so no
// other process can stand in for it) do `action`; `interactive` lets it ask for a password.
bool authorised(const HelperDaemonOptions& options, const CallerProcess& caller,
                std::string_view action, bool interactive) {
  std::vector<std::string> arguments{"--action-id", std::string(action), "--process",
                                     std::to_string(caller.pid) + "," + caller.startTime + "," +
                                         std::to_string(caller.uid)};
  if (interactive)
    arguments.emplace_back("--allow-user-interaction");
  const auto result = runTool(options.restartAuthority, arguments);
  if (result.status != 0)
    loginAccessLog().notice("helper: {} not authorised for uid {}: {}", logPublic(action),
                            caller.uid, logPublic(result.output));
  return result.status == 0;
}

void handle(DaemonState& state, UniqueFd connection) {
  const auto& options = state.options;
  CallerProcess caller;
  const auto verdict = checkCaller(connection.get(), policyFor(options), &caller);
  if (verdict != CallerVerdict::accepted) {
    std::size_t suppressed = 0;
    if (!state.refusals.admit(caller.uid, verdict, Steady::now(), suppressed))
      return; // closed without a reply, and without another line this minute
    if (verdict == CallerVerdict::dumpable)
      loginAccessLog().error(refusedUnhardenedCallerMessage);
    else
      loginAccessLog().error("helper: refused a caller: {}", logPublic(callerVerdictName(verdict)));
    if (suppressed > 0)
      loginAccessLog().error("helper: {} more refused callers of uid {} for this reason",
                             suppressed, caller.uid);
    return; // closed without a reply
  }
  for (int served = 0; served < requestsPerConnection; ++served) {
    auto frame = readHelperFrame(connection.get(), maximumHelperRequestSize, options.frameTimeout);
    if (frame.status != FrameReadStatus::frame)
      return;
    // Where no restart can use a password, none is ever decoded.
    const auto request = decodeHelperRequest(
        frame.body.view(), options.diskUnlock && !options.diskUnlock->unsupportedReason());
    if (!request)
      return; // not our protocol: close
    Bytes reply;
    bool exitAfterReply = false;
    switch (request->method) {
    case HelperMethod::status: {
      const auto info = readBundleInfo(options.ownBundle);
      std::optional<std::string_view> version;
      if (info && info->version)
        version = *info->version;
      reply = encodeHelperStatusReplyFrame(helperStatusReply(request->challenge, version));
      break;
    }
    case HelperMethod::syncAccess:
      // The caller's code passed its checks, but what the process does could still be
      // steered by its own user (a tracer detached before the check): who may be let in at
      // every login window is an administrator's decision.
      reply = encodeHelperReplyFrame(
          authorised(options, caller, syncAccessActionId, true)
              ? storeAccessFile(options.supportDirectory, request->accessFile)
              : std::optional<std::string>(std::string(syncNotAllowedMessage)));
      break;
    case HelperMethod::updateAppFromPath: {
      const auto outcome = updateAppFromPath(options.supportDirectory, request->path, caller.bundle,
                                             options.releaseInstall, options.teams);
      exitAfterReply = !outcome;
      reply = encodeHelperReplyFrame(outcome);
      break;
    }
    case HelperMethod::restartWithUser: {
      // Root restarts only for a caller the system itself lets restart the computer, by the
      // session manager's rule for other users' sessions when anyone else is signed in.
      const bool others = state.restarter.otherUsersSessions(caller.uid).value_or(false);
      reply = encodeHelperReplyFrame(
          authorised(options, caller, others ? restartOthersActionId : restartActionId, false)
              ? state.restarter.restart(request->user, request->password)
              : std::optional<std::string>(std::string(restartNotAllowedMessage)));
      break;
    }
    }
    const bool replied = writeHelperFrame(connection.get(), reply, options.frameTimeout);
    if (exitAfterReply) {
      // The new copy serves the next call: the service manager starts it.
      state.scheduleExit();
      return;
    }
    if (!replied)
      return;
  }
}

// Adds read and write for `uid` to the access list of the root-only file at `path` (the
// kernel's POSIX access-list attribute: owner rw, that user rw, group and others nothing).
bool allowUser(const std::filesystem::path& path, uid_t uid) {
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  constexpr std::uint32_t version = 2;
  constexpr std::uint32_t undefinedId = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 6, undefinedId},  // the owner
                           {0x02, 6, uid},          // the recorded user
                           {0x04, 0, undefinedId},  // the owning group
                           {0x10, 6, undefinedId},  // the mask
                           {0x20, 0, undefinedId}}; // others
  std::uint8_t value[sizeof version + sizeof entries];
  std::memcpy(value, &version, sizeof version);
  std::memcpy(value + sizeof version, entries, sizeof entries);
  return ::lsetxattr(path.c_str(), "system.posix_acl_access", value, sizeof value, 0) == 0;
}

int bindListeningSocket(const std::filesystem::path& path, std::optional<uid_t> recordedUid) {
  struct stat info {};
  // A stale socket of an earlier run is replaced; anything else at the path is left alone.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
    ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.native().size() >= sizeof address.sun_path)
    return -1;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return -1;
  // Only root and the recorded user may connect, as with the socket unit (root's socket with an
  // access-list entry for that user); the caller check then decides who is served.
  if (::chmod(path.c_str(), 0600) != 0 || (recordedUid && !allowUser(path, *recordedUid)) ||
      ::listen(fd.get(), 16) != 0)
    return -1;
  return fd.release();
}

} // namespace

std::optional<int> inheritedListeningSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() ||
      std::strtol(fds, nullptr, 10) < 1)
    return std::nullopt;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return std::nullopt;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

int runHelperDaemon(const HelperDaemonOptions& options) {
  ignoreBrokenPipeSignals();
  UniqueFd listening(inheritedListeningSocket().value_or(-1));
  if (!listening)
    listening.reset(bindListeningSocket(
        options.socketPath, readRecordedUid(options.supportDirectory / callerUidFileName)));
  if (!listening) {
    loginAccessLog().fault("helper: no socket to serve: {}",
                           logPublic(std::string_view(std::strerror(errno))));
    return 1;
  }
  loginAccessLog().notice(helperInstallFormat, logPublic(installLabel(options.releaseInstall)));
  loginAccessLog().info(helperRunningMessage);

  DaemonState state(options);
  for (;;) {
    int timeout = -1;
    bool stopping = false;
    {
      std::lock_guard guard(state.mutex);
      stopping = state.exitAt.has_value();
      if (state.exitAt) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*state.exitAt - Steady::now());
        if (left.count() <= 0)
          break;
        timeout = static_cast<int>(left.count());
      }
    }
    pollfd fds[2] = {{stopping || !listening ? -1 : listening.get(), POLLIN, 0},
                     {state.wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
      break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto drained = ::read(state.wake.get(), &count, sizeof count);
      // Stop accepting at once; wait out the second in the loop.
      listening.reset();
      continue;
    }
    if (!(fds[0].revents & POLLIN))
      continue;
    UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection)
      continue;
    {
      std::lock_guard guard(state.mutex);
      // Only the app and its agent call; a flood of connections (each one a caller check as root)
      // is turned away rather than given a thread each.
      if (state.handlers >= maximumConcurrentCalls)
        continue;
      ++state.handlers;
    }
    std::thread([&state, fd = connection.release()]() mutable {
      handle(state, UniqueFd(fd));
      std::lock_guard guard(state.mutex);
      --state.handlers;
      state.idle.notify_all();
    }).detach();
  }
  listening.reset();
  // Handlers still at work get a bounded time to end; the exit does not wait forever.
  std::unique_lock guard(state.mutex);
  const bool ended =
      state.idle.wait_for(guard, options.handlerGrace, [&] { return state.handlers == 0; });
  if (!ended) {
    // Detached handlers still use the state: leave without destroying it.
    std::_Exit(0);
  }
  return 0;
}

void runHelperDaemon() {
  HelperDaemonOptions options;
  options.supportDirectory = helperSupportDirectory();
  options.socketPath = std::string(helperSocketPath);
  options.ownBundle = mainBundlePath();
  options.releaseInstall = isDeveloperIDSigned();
  options.teams = processSigningTeams();
  options.diskUnlock = std::make_shared<UnsupportedDiskUnlockRestart>();
  options.now = [] { return std::chrono::system_clock::now(); };
  std::exit(runHelperDaemon(options));
}

} // namespace tamberlyn
