#pragma once
// One user's entry in a file's POSIX access list, through the kernel's own attribute (no ACL
// library or tool is needed at run time). Every other entry is kept; the mask becomes the union of
// the named entries and the owning group, as the usual tools recompute it, so an entry added here
// takes effect and no one else's access changes.
#include <filesystem>
#include <sys/types.h>

namespace tamberlyn {

// Permission bits of one entry: read 4, write 2, execute 1.
inline constexpr unsigned accessRead = 4;
inline constexpr unsigned accessWrite = 2;

// Gives `uid` exactly `permissions` on `path` (never following a link); false when the access list
// cannot be read or written.
[[nodiscard]] bool grantUserAccess(const std::filesystem::path& path, uid_t uid,
                                   unsigned permissions);

// Removes `uid`'s entry from `path`'s access list; true also when it had none.
[[nodiscard]] bool revokeUserAccess(const std::filesystem::path& path, uid_t uid);

// `uid`'s permissions in `path`'s access list; -1 when it has no entry or the list is unreadable.
int userAccess(const std::filesystem::path& path, uid_t uid);

} // namespace tamberlyn
