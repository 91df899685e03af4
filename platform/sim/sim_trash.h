#pragma once
// A trash that only remembers what it was given; `failure` makes every move fail with that text.
#include "platform/trash.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class SimTrash final : public Trash {
public:
  std::optional<std::string> failure;
  std::vector<std::filesystem::path> moved;

  std::filesystem::path moveToTrash(const std::filesystem::path& item) override {
    if (failure)
      throw TrashError(*failure);
    moved.push_back(item);
    return "/trash" / item.filename();
  }
};

} // namespace tamberlyn
