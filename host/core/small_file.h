#pragma once
// Reads a small file the host keeps for itself (a bundle description, a counter record): a
// regular file, not followed through a link, read whole only when it holds at most `limit` bytes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tamberlyn {

// The file's bytes; nothing when it is missing, not a regular file, a link, larger than `limit`
// or unreadable.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit);

// The same for `name` inside the open folder `folder`, never following a link there either.
std::optional<std::string> readSmallRegularFileAt(int folder, const char* name, std::size_t limit);

} // namespace tamberlyn
