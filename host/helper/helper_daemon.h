#pragma once
// The privileged helper daemon: root, started by the service manager on its socket (or by hand,
// binding the socket itself). Each connection gets a handler that checks the caller, then
// answers the status challenge and at most one real request. It keeps no state between calls;
// its only exit follows a successful app update: it stops accepting, lets the handlers end and
// returns 0 one second after that reply.
#include "host/helper/caller_check.h"
#include "host/helper/helper_restart.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

struct HelperDaemonOptions {
  std::filesystem::path supportDirectory;
  std::filesystem::path socketPath;
  // The daemon's own bundle: its build for the status reply.
  std::filesystem::path ownBundle;
  bool releaseInstall = false;
  SigningTeams teams;
  // Used where the session manager (logind) cannot be reached.
  std::filesystem::path shutdownTool{std::string(HelperRestarter::defaultShutdownTool)};
  HelperRestarter::SessionManagerTools sessionManager;
  std::shared_ptr<DiskUnlockRestart> diskUnlock;
  // The system's authority, asked whether the caller itself may restart the computer:
  // `tool --action-id org.freedesktop.login1.reboot --process PID,START,UID`, 0 when it may.
  // Asked the same way, with this app's own action, before the access file is replaced.
  std::filesystem::path restartAuthority{"/usr/bin/pkcheck"};
  // The process whose namespaces callers must share (the system's first).
  pid_t namespaceReference = 1;
  RestartAttempts::Store::Now now;
  // How long a connection may take over each frame.
  std::chrono::milliseconds frameTimeout{30'000};
  // How long handlers still running may take once the daemon stops.
  std::chrono::milliseconds handlerGrace{10'000};
};

inline constexpr std::string_view restartActionId = "org.freedesktop.login1.reboot";
// The session manager's own rule while other users are signed in.
inline constexpr std::string_view restartOthersActionId =
    "org.freedesktop.login1.reboot-multiple-sessions";
// Changing which devices may connect at the login window: an administrator's password (kept for
// a while), whatever the calling process looks like.
inline constexpr std::string_view syncAccessActionId =
    "com.vellacourt.tamberlyn.helper.sync-access";
inline constexpr std::string_view syncNotAllowedMessage =
    "The devices for the login window weren't updated: an administrator didn't allow it.";
inline constexpr std::string_view restartNotAllowedMessage =
    "The computer didn't restart: this user isn't allowed to restart the computer.";

// The daemon's start lines.
inline constexpr std::string_view helperInstallFormat = "helper running ({} install)";
inline constexpr std::string_view helperRunningMessage = "helper running";

// The listening socket handed over by the service manager (LISTEN_PID is this process,
// LISTEN_FDS at least 1: descriptor 3); nothing when there is none.
std::optional<int> inheritedListeningSocket();

// Serves until an update asks the daemon to end; returns the exit status.
int runHelperDaemon(const HelperDaemonOptions& options);

// The production daemon: the system's paths and tools, this process's signing. Never returns.
[[noreturn]] void runHelperDaemon();

} // namespace tamberlyn
