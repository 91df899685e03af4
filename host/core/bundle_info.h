#pragma once
// The bundle's own description: "Info.json" at the top of the bundle folder, written by the build
// and covered by the bundle's signature. The app, the helper daemon and login-window access all
// read it through this one reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view bundleInfoFileName = "Info.json";
inline constexpr std::string_view bundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view bundleVersionKey = "CFBundleVersion";
inline constexpr std::string_view bundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view buildChannelKey = "TamberlynBuildChannel";
inline constexpr std::string_view updateFeedURLKey = "TamberlynUpdateFeedURL";
// The app's identifier: its desktop file's name, its settings domain.
inline constexpr std::string_view hostBundleIdentifier = "com.vellacourt.tamberlyn.host";
// Far beyond any real description; a larger file is not one the build wrote.
inline constexpr std::size_t maximumBundleInfoSize = 64 * 1024;

struct BundleInfo {
  // The marketing version ("1.2"); absent when missing or not a string.
  std::optional<std::string> shortVersion;
  // The build number as text ("34"); absent when missing or not a string.
  std::optional<std::string> version;
  // A driver's revision ("TamberlynDriverRevision"): an integer as it is, a string parsed as a
  // build number (absent when it does not parse), 1 when missing or of another type.
  std::optional<std::int64_t> driverRevision = 1;
  // "CFBundleIdentifier", "TamberlynBuildChannel" and "TamberlynUpdateFeedURL"; absent when
  // missing or not a string (a build without a channel or a feed writes them empty).
  std::optional<std::string> identifier = std::nullopt;
  std::optional<std::string> buildChannel = std::nullopt;
  std::optional<std::string> updateFeedURL = std::nullopt;
};

inline constexpr std::string_view driverRevisionKey = "TamberlynDriverRevision";
inline constexpr std::string_view bundleUpdateFeedURLKey = "TamberlynUpdateFeedURL";

// Reads the description of the bundle at `bundle`; nothing when the file is missing, a link, not
// a regular file, larger than the limit or not a JSON object.
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);
// The same from the file's text; nothing when it is not a JSON object. Other copies' files are
// read too, so any text is safe here.
std::optional<BundleInfo> parseBundleInfo(std::string_view text);

// Parses a build number as a whole: an optional "+" or "-", then one or more decimal digits and
// nothing else, within a signed 64-bit integer.
std::optional<std::int64_t> parseBuildNumber(std::string_view text);

// The build number of the bundle at `bundle` ("CFBundleVersion" parsed as above).
std::optional<std::int64_t> bundleBuild(const std::filesystem::path& bundle);

} // namespace tamberlyn
