#pragma once
// The executable's entry: chooses one role from the command line and the bundle's location and
// hands the process to it. No branch is expected to return.
#include "host/core/roles.h"

#include <functional>

namespace tamberlyn {

class MainLoop;

// The bodies of the four roles; the entry runs exactly one.
struct EntryRoles {
  std::function<void()> runHelperDaemon;
  std::function<void()> agentMain; // runs on the main thread
  std::function<void()> runHostApp;
  std::function<void()> runInstallerApp;
};

namespace Entry {
// Runs the body of `role`.
void run(HostRole role, const EntryRoles& roles);
// The role of this process from the role flags and, without either, the main bundle's location.
HostRole currentRole();
// `run(currentRole(), roles)`.
void main(const EntryRoles& roles);
} // namespace Entry

// Runs `loop` on the calling thread until it is quit or the process is asked to end (SIGTERM,
// SIGINT), which quits it.
void runUntilTerminated(MainLoop& loop);

} // namespace tamberlyn
