#pragma once
// The update feed's entry and the rules read from it: where the feed is, whether this system is
// new enough for a release. The feed is outside input: it is decoded through the strict JSON layer
// and nothing in it is trusted before the release it names has passed its signature check.
#include "host/core/bundle_info.h" // updateFeedURLKey: the settings key is the bundle key
#include "kit/runtime/bytes.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// A feed is a few hundred bytes; a larger body is not one.
inline constexpr std::size_t maximumFeedBytes = 1024 * 1024;

// One entry of the feed. Other keys are ignored.
struct UpdateRelease {
  std::string version;
  std::int64_t build = 0;
  std::string url;
  std::string sha256;
  std::optional<std::string> minimumSystemVersion;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

// Decodes a feed body; throws JsonDecodeError with the decoder's description.
UpdateRelease decodeUpdateRelease(ByteView body);

// The feed address: the first of the two candidates that is not empty, parsed as an absolute URL;
// nothing when that one does not parse (the other is not tried) or when both are empty.
std::optional<std::string> resolveFeedURL(const std::optional<std::string>& fromSettings,
                                          const std::optional<std::string>& fromBundle);

// Whether `text` is an absolute URL with a scheme and a host.
bool isAbsoluteURL(std::string_view text);

// A dotted version: major, minor, patch.
using SystemVersion = std::array<std::int64_t, 3>;

// Reads a dotted version: pieces split at ".", empty ones dropped, pieces that are not decimal
// integers dropped, the first three taken, missing ones 0 ("14.x.3" is 14.3.0).
SystemVersion parseSystemVersion(std::string_view text);

// Whether `running` is at least the version `minimum` names.
bool isSupported(std::string_view minimum, const SystemVersion& running);

// This system's version: VERSION_ID of the os-release file at `file` (the standard places when
// empty); 0.0.0 when it cannot be read, so only releases without a minimum install there.
SystemVersion operatingSystemVersion(const std::filesystem::path& file = {});

// This system's name as its os-release file gives it (NAME, e.g. "Debian GNU/Linux"), for the
// texts a person reads; "this system" when it cannot be read.
std::string operatingSystemName(const std::filesystem::path& file = {});

} // namespace tamberlyn
