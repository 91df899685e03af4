#pragma once
// A folder of this user's that nobody else may enter, for sockets and locks.
#include <filesystem>
#include <string>

namespace tamberlyn {

// Makes `folder` (mode 0700), or accepts it when it is a real folder of ours; a mode that lets
// others in is narrowed to 0700. A link, a file or another user's folder is refused, with why in
// `problem`.
bool preparePrivateFolder(const std::filesystem::path& folder, std::string& problem);

} // namespace tamberlyn
