/*
 * Turns outside text into values the updater can compare: a feed body into a release, two settings
 * into one feed address, and dotted text into three numbers. The release's minimum and the
 * os-release VERSION_ID go through the same version parser, so both sides of the support check
 * follow the same rules.
 */
#include "host/updater/update_release.h"

#include "kit/protocol/json.h"

#include <charconv>
#include <curl/curl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {

namespace {

// Far deeper than a feed entry; deeper nesting is not a feed.
constexpr std::size_t maximumFeedDepth = 16;
// The os-release file is a few lines.
constexpr std::size_t maximumOsReleaseLines = 200;

// Lets unique_ptr release the libcurl handle on each early return.
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Treats a present but empty string as absent, so an emptied setting falls through to the bundle's
// address.
std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  if (value && !value->empty())
    return value;
  return std::nullopt;
}

// Strips one matching pair of quotes: "12" in quotes becomes 12. The size test keeps a lone quote
// from counting as both ends, and backslash escapes stay as written.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

} // namespace

UpdateRelease decodeUpdateRelease(ByteView body) {
  const Json value = parseJson(body, maximumFeedDepth);
  requireObject(value, "release");
  UpdateRelease release;
  release.version = readMember<std::string>(value, "version");
  release.build = readMember<std::int64_t>(value, "build");
  release.url = readMember<std::string>(value, "url");
  // A relative address is refused during decoding, with the same exception type as malformed JSON.
  // The digest is kept as text and its form isn't checked here.
  if (!isAbsoluteURL(release.url))
    throw JsonDecodeError("url: Invalid URL string.");
  release.sha256 = readMember<std::string>(value, "sha256");
  release.minimumSystemVersion = readOptionalMember<std::string>(value, "minimumSystemVersion");
  release.notes = readOptionalMember<std::string>(value, "notes");
  return release;
}

bool isAbsoluteURL(std::string_view text) {
  // c_str() would end at an embedded NUL, and libcurl would then judge only the part before it.
  if (text.empty() || text.find('\0') != std::string_view::npos)
    return false;
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url)
    return false;
  const std::string copy(text);
  // With no flags set libcurl doesn't guess a scheme, so "host/path" fails here.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
    return false;
  // The host string belongs to libcurl's allocator, so it is read before curl_free releases it.
  const bool hasHost = *host != '\0';
  curl_free(host);
  return hasHost;
}

std::optional<std::string> resolveFeedURL(const std::optional<std::string>& fromSettings,
                                          const std::optional<std::string>& fromBundle) {
  auto candidate = nonEmpty(fromSettings);
  if (!candidate)
    candidate = nonEmpty(fromBundle);
  if (!candidate || !isAbsoluteURL(*candidate))
    return std::nullopt;
  return candidate;
}

SystemVersion parseSystemVersion(std::string_view text) {
  SystemVersion version{0, 0, 0};
  std::size_t kept = 0;
  // Only an accepted piece advances `kept`, so a dropped one leaves no gap: "22..04" gives 22.4.0.
  while (kept < version.size() && !text.empty()) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // The digits-only test also drops "-5", which from_chars would accept.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // A number too large for 64 bits is dropped like any other bad piece.
    if (error != std::errc() || end != piece.data() + piece.size())
      continue;
    version[kept++] = number;
  }
  return version;
}

bool isSupported(std::string_view minimum, const SystemVersion& running) {
  // Arrays compare from the first element on, as numbers: 12.4.0 is below 12.10.0. A minimum
  // without a usable number becomes 0.0.0, which a system at 0.0.0 still meets.
  return running >= parseSystemVersion(minimum);
}

namespace {

// The unquoted value of `key` in the first os-release file that can be read (`file`, else the
// system's two places); nothing when that file does not name it in its first lines.
std::optional<std::string> osReleaseValue(const std::filesystem::path& file, std::string_view key) {
  const std::vector<std::filesystem::path> candidates =
      file.empty() ? std::vector<std::filesystem::path>{"/etc/os-release", "/usr/lib/os-release"}
                   : std::vector<std::filesystem::path>{file};
  for (const auto& path : candidates) {
    std::ifstream in(path);
    if (!in)
      continue;
    std::string line;
    for (std::size_t count = 0; count < maximumOsReleaseLines && std::getline(in, line); ++count)
      if (line.size() > key.size() && line.rfind(key, 0) == 0 && line[key.size()] == '=')
        return unquote(std::string_view(line).substr(key.size() + 1));
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

SystemVersion operatingSystemVersion(const std::filesystem::path& file) {
  const auto version = osReleaseValue(file, "VERSION_ID");
  return version ? parseSystemVersion(*version) : SystemVersion{0, 0, 0};
}

std::string operatingSystemName(const std::filesystem::path& file) {
  const auto name = osReleaseValue(file, "NAME");
  return name && !name->empty() ? *name : "this system";
}

} // namespace tamberlyn
