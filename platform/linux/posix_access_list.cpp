/*
 * Grants, revokes and looks up one user's rights in a file's POSIX access list by way of the raw
 * extended attribute. Changes read the whole list with `readList`, edit it in memory and replace
 * it through `writeList`, which rebuilds the mask and the order. Nothing locks the file between
 * reading and writing, so a change made by others in between is overwritten.
 */
#include "platform/linux/posix_access_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace tamberlyn {

namespace {

constexpr char attribute[] = "system.posix_acl_access";
constexpr std::uint32_t version = 2;
// The id of entries that name no user or group: owner, owning group, mask and others.
constexpr std::uint32_t noId = 0xFFFFFFFF;

// The numeric order of the tags is also the order in which `writeList` sorts the entries.
enum Tag : std::uint16_t {
  ownerTag = 0x01,
  userTag = 0x02,
  groupOwnerTag = 0x04,
  groupTag = 0x08,
  maskTag = 0x10,
  otherTag = 0x20,
};

// Copied byte for byte to and from the attribute, so the members' order and widths (2 + 2 + 4 = 8
// bytes) must stay as they are.
struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t permissions = 0;
  std::uint32_t id = noId;
};

// The file's access list as the kernel keeps it, or the three entries its mode stands for when it
// has none.
std::optional<std::vector<Entry>> readList(const std::filesystem::path& path) {
  // Has room for the 4-byte header and 511 entries; a longer list makes the call fail, and the
  // result is then nothing.
  std::vector<std::uint8_t> value(4096);
  const auto length = ::lgetxattr(path.c_str(), attribute, value.data(), value.size());
  if (length < 0) {
    // Just a missing attribute falls back to the mode. Other errors, such as a file system without
    // access lists, count as failure.
    if (errno != ENODATA)
      return std::nullopt;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      return std::nullopt;
    // Mode 0640 gives 6 for the owner, 4 for the owning group and 0 for others.
    return std::vector<Entry>{
        {ownerTag, static_cast<std::uint16_t>((info.st_mode >> 6) & 7), noId},
        {groupOwnerTag, static_cast<std::uint16_t>((info.st_mode >> 3) & 7), noId},
        {otherTag, static_cast<std::uint16_t>(info.st_mode & 7), noId}};
  }
  const auto size = static_cast<std::size_t>(length);
  std::uint32_t header = 0;
  // A valid length is the header plus whole entries, such as 4 + 3 * 8 = 28 bytes.
  if (size < sizeof header || (size - sizeof header) % sizeof(Entry) != 0)
    return std::nullopt;
  std::memcpy(&header, value.data(), sizeof header);
  if (header != version)
    return std::nullopt;
  std::vector<Entry> entries((size - sizeof header) / sizeof(Entry));
  std::memcpy(entries.data(), value.data() + sizeof header, entries.size() * sizeof(Entry));
  return entries;
}

// Takes the list by value because it edits it. An old mask is removed first and computed anew, so
// callers need not keep it up to date.
bool writeList(const std::filesystem::path& path, std::vector<Entry> entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const Entry& entry) { return entry.tag == maskTag; }),
                entries.end());
  // The mask bounds the named entries and the owning group; without named entries none is needed
  // and the list is again just the mode.
  const bool named = std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
    return entry.tag == userTag || entry.tag == groupTag;
  });
  if (named) {
    // The mask is the union of what it bounds: a named user with 6 and an owning group with 5 give
    // 7. Owner and others stay out of it.
    Entry mask{maskTag, 0, noId};
    for (const auto& entry : entries)
      if (entry.tag == userTag || entry.tag == groupTag || entry.tag == groupOwnerTag)
        mask.permissions |= entry.permissions;
    entries.push_back(mask);
  }
  // The kernel takes the entries ordered by tag, then by id.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::vector<std::uint8_t> value(sizeof version + entries.size() * sizeof(Entry));
  std::memcpy(value.data(), &version, sizeof version);
  std::memcpy(value.data() + sizeof version, entries.data(), entries.size() * sizeof(Entry));
  return ::lsetxattr(path.c_str(), attribute, value.data(), value.size(), 0) == 0;
}

} // namespace

// Replaces the user's earlier entry, so there is never a second one for the same id. Granting 0
// leaves an entry without rights, which is not the same as having none.
bool grantUserAccess(const std::filesystem::path& path, uid_t uid, unsigned permissions) {
  auto entries = readList(path);
  if (!entries)
    return false;
  std::erase_if(*entries,
                [uid](const Entry& entry) { return entry.tag == userTag && entry.id == uid; });
  // Just the three permission bits are kept: 15 becomes 7.
  entries->push_back({userTag, static_cast<std::uint16_t>(permissions & 7), uid});
  return writeList(path, std::move(*entries));
}

bool revokeUserAccess(const std::filesystem::path& path, uid_t uid) {
  auto entries = readList(path);
  if (!entries)
    return false;
  const auto before = entries->size();
  std::erase_if(*entries,
                [uid](const Entry& entry) { return entry.tag == userTag && entry.id == uid; });
  // When the user had no entry, the file is not written and the call succeeds.
  return entries->size() == before || writeList(path, std::move(*entries));
}

// Returns the bits stored in the user's own entry, with -1 both for no entry and for a list that
// could not be read. A result of 0 means that an entry exists and grants nothing.
int userAccess(const std::filesystem::path& path, uid_t uid) {
  const auto entries = readList(path);
  if (!entries)
    return -1;
  for (const auto& entry : *entries)
    if (entry.tag == userTag && entry.id == uid)
      return entry.permissions;
  return -1;
}

} // namespace tamberlyn
