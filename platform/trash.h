#pragma once
// Moving the user's files to the desktop's trash, where the user can still get them back.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tamberlyn {

// The item could not be moved; `what()` is the reason the user sees after a colon.
class TrashError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Trash {
public:
  virtual ~Trash() = default;
  // Moves `item` (a file, a folder or a link itself, never what a link points at) to the trash
  // and answers where it went. Blocking; throws TrashError and then leaves `item` in place.
  virtual std::filesystem::path moveToTrash(const std::filesystem::path& item) = 0;
};

} // namespace tamberlyn
