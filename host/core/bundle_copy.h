#pragma once
// Copies of a bundle that no link, special file or oversized tree can steer: every step relative to
// a descriptor opened without following links, folders and regular files only, no more bytes and
// entries than a real bundle holds. The helper daemon copies a caller's bundle as root's files;
// the updater copies a verified release as the user's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

namespace tamberlyn {

// More than any real bundle; a larger tree is not one.
inline constexpr std::uintmax_t maximumBundleBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::size_t maximumBundleEntries = 100'000;

struct CopyBudget {
  std::uintmax_t bytes = 0;
  std::size_t entries = 0;
  // Called after each piece of a file is written, with the file's name and how many of its bytes
  // are copied so far, so a long copy can show how far it is.
  std::function<void(const char* name, std::uintmax_t copied)> progress;
};

// Who owns the copy.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Copies the regular file `name` of folder `from` into folder `to` as `owner`'s, not writable by
// group or others; executable bits are kept. False on any failure, a link or special file
// included, and for a file that grows or shrinks while it is copied; the partial copy is then
// removed, never left torn.
[[nodiscard]] bool copyFile(int from, int to, const char* name, const FileOwner& owner,
                            CopyBudget& budget);

// Copies the folder `from` into the new folder `name` inside `to`: folders and regular files
// only, everything `owner`'s. False on any failure; what was copied so far stays for the caller
// to remove.
[[nodiscard]] bool copyTree(int from, int to, const char* name, const FileOwner& owner,
                            CopyBudget& budget, int depth = 0);

} // namespace tamberlyn
