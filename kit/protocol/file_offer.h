#pragma once

#include <cstdint>
#include <string>

namespace tamberlyn {

// One announced file transfer: the payload of a `fileStart` control message. `id` is the text
// form of a random UUID and identifies the transfer; `name` is only a suggestion to the receiver.
struct FileOffer {
  std::string id;
  std::string name;
  std::int64_t size = 0;

  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

} // namespace tamberlyn
