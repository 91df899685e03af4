#pragma once
// How the updater fetches its feed and its images: one request at a time, off the main queue, the
// outcome posted back to the queue the caller names. The HTTP status is not looked at; only the
// body matters (a page of another kind fails the feed's decoding or the image's digest).
#include "kit/runtime/bytes.h"
#include "kit/runtime/clock.h"
#include "kit/runtime/executor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view updateTooLargeMessage =
    "The download is larger than an update can be.";

struct UpdateFetch {
  std::string url;
  // The most bytes the body may have; more fails the fetch.
  std::uintmax_t limit = 0;
  // Where the body goes, a new file made by the fetch (an existing one fails it); empty keeps the
  // body in memory.
  std::filesystem::path file;
  // The whole transfer's limit; zero leaves only the stalled-transfer limit.
  Duration timeout{};
};

struct UpdateFetchResult {
  // The failure's description; nothing on success.
  std::optional<std::string> error;
  // The body, when it was kept in memory.
  Bytes body;
};

class UpdateTransport {
public:
  using Completion = std::function<void(UpdateFetchResult)>;
  virtual ~UpdateTransport() = default;
  virtual void fetch(UpdateFetch request, std::shared_ptr<Executor> replyQueue,
                     Completion completion) = 0;
};

} // namespace tamberlyn
