#pragma once
// The helper daemon's rewrite of the login-window access file. The bytes are decoded only as a
// check and stored unchanged, through a temporary file that is removed on any failure (it holds
// pairing secrets).
#include "kit/runtime/bytes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamberlyn {

inline constexpr std::string_view unreadableAccessFileMessage =
    "The paired devices couldn't be read.";
inline constexpr std::string_view accessFileSaveFailedPrefix = "Couldn't save the paired devices: ";
inline constexpr std::string_view accessTemporaryPrefix = ".access-";

// Why the support folder cannot be trusted with root's files (a link, not a folder, not owned by
// `owner`, writable by others); nothing when it is sound.
std::optional<std::string> supportFolderProblem(int folder, uid_t owner);

// Stores `bytes` as the access file in `supportDirectory`; nothing on success, else the reply
// sentence. The folder must belong to `owner` (root) and be writable by nobody else. The new file
// is root's, 0600, or 0640 for the group the file in place has (the login-window agent's), so the
// agent, which runs as its own user, keeps reading it.
std::optional<std::string> storeAccessFile(const std::filesystem::path& supportDirectory,
                                           ByteView bytes, uid_t owner = 0);

} // namespace tamberlyn
