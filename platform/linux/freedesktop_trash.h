#pragma once
// The desktop's trash as the freedesktop.org trash rules lay it out, so file managers list what
// went there and can put it back: an item on the home trash's file system is renamed into
// "<XDG_DATA_HOME>/Trash/files" beside a ".trashinfo" file in ".../info" holding its original path
// (percent-encoded) and the deletion time; an item on another file system goes to that
// file system's own trash ("$topdir/.Trash/$uid" when the administrator made one safely, else
// "$topdir/.Trash-$uid"). Nothing is ever copied: a move that cannot be a rename fails.
#include "platform/trash.h"

#include <sys/types.h>

namespace tamberlyn {

class FreedesktopTrash final : public Trash {
public:
  // `homeTrash` is "<XDG_DATA_HOME>/Trash"; it is made (0700) when first needed.
  FreedesktopTrash(std::filesystem::path homeTrash, uid_t uid);
  // The running user's.
  static FreedesktopTrash forCurrentUser();

  std::filesystem::path moveToTrash(const std::filesystem::path& item) override;

  // The text of an item's ".trashinfo" file; `path` is written percent-encoded.
  static std::string infoText(const std::string& path, std::time_t deletedAt);
  // Every byte but unreserved characters and "/" as %XX.
  static std::string percentEncoded(std::string_view path);

private:
  std::filesystem::path homeTrash_;
  uid_t uid_;
};

} // namespace tamberlyn
