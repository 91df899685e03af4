#pragma once
// The access file of the login-window role: this computer's host id and name and the paired
// devices, written only by the privileged helper and read by the root login-window agent. What it
// lists decides who may connect, so it is accepted only when nobody but root could have written
// it; anything else counts as no file, the reader's ordinary fallback.
#include "kit/stores/trusted_device.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamberlyn::LoginAccess {

inline constexpr std::string_view accessFileName = "access.json";
// The helper's support folder, below the system's Application Support folder.
inline constexpr std::string_view helperSupportFolderName = "Tamberlyn";

struct AccessFile {
  std::string hostID;
  std::string hostName;
  TrustedDeviceList devices;
};

// Where the helper keeps the access file.
std::filesystem::path accessFilePath();

// The bytes of `path` when it is a regular file (not a link) owned by `owner` and not writable by
// group or others, in a folder (not a link) with the same owner and protection, of at most
// `maximumSize` bytes; nothing otherwise.
std::optional<std::string> readProtectedFile(const std::filesystem::path& path, uid_t owner,
                                             std::size_t maximumSize);

// Encodes an access file as the helper stores it; nothing when a value has no JSON form.
std::optional<Bytes> encodeAccessFile(const AccessFile& file);

// Decodes an access file; nothing when the text is not one.
std::optional<AccessFile> decodeAccessFile(std::string_view text);

// Reads and decodes the access file at `path`, which must be protected as above and owned by
// `owner` (root unless a test says otherwise); nothing when it is missing, unprotected or
// undecodable, each of which is logged.
std::optional<AccessFile> readAccessFile(const std::filesystem::path& path = accessFilePath(),
                                         uid_t owner = 0);

} // namespace tamberlyn::LoginAccess
