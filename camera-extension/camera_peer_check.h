#pragma once
// Who may feed the camera: a process of the service's own user whose running executable is the
// installed host. The process is pinned through a pidfd while its executable is looked at, so a
// process that exits meanwhile cannot lend its number to another.
#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlyn {

struct CameraFeedPolicy {
  uid_t uid = 0;
  // The installed host's executables; a peer must run one of these very files.
  std::vector<std::filesystem::path> hostExecutables;
};

enum class CameraPeerVerdict { host, otherUser, otherProgram, unverified };

std::string_view cameraPeerVerdictName(CameraPeerVerdict verdict);

// Checks the process at the other end of the connected Unix socket `connection`.
CameraPeerVerdict checkCameraPeer(int connection, const CameraFeedPolicy& policy);

} // namespace tamberlyn
