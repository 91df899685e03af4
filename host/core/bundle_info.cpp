/*
 * Turns a bundle's description into a BundleInfo and its build text into an integer.
 * readBundleInfo bounds the file and hands its text to parseBundleInfo, which looks up members one
 * by one, so a missing or mistyped member affects just its own field. bundleBuild continues from
 * there into parseBuildNumber, which also reads a driver revision written as a string. No state is
 * kept between calls.
 */
#include "host/core/bundle_info.h"

#include "host/core/small_file.h"
#include "kit/protocol/json.h"
#include "kit/protocol/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// The string is copied into the result, so it outlives the parsed value that `object` belongs to.
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_string())
    return std::nullopt;
  return member->get_ref<const std::string&>();
}

} // namespace

std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle) {
  const auto text = readSmallRegularFile(bundle / bundleInfoFileName, maximumBundleInfoSize);
  if (!text)
    return std::nullopt;
  return parseBundleInfo(*text);
}

std::optional<BundleInfo> parseBundleInfo(std::string_view text) {
  // readBundleInfo has already bounded its text; this covers callers that bring their own.
  if (text.size() > maximumBundleInfoSize)
    return std::nullopt;
  try {
    const Json value = parseJson(asBytes(text), 16);
    if (!value.is_object())
      return std::nullopt;
    BundleInfo info{stringMember(value, bundleShortVersionKey),
                    stringMember(value, bundleVersionKey)};
    info.identifier = stringMember(value, bundleIdentifierKey);
    info.buildChannel = stringMember(value, buildChannelKey);
    info.updateFeedURL = stringMember(value, updateFeedURLKey);
    // An unsigned value above INT64_MAX, such as 9223372036854775808, empties the field instead of
    // wrapping to a negative revision. A value like 1.5 or true enters neither branch and leaves
    // the default of 1.
    if (const Json* revision = findMember(value, driverRevisionKey)) {
      if (revision->is_number_integer())
        info.driverRevision =
            revision->is_number_unsigned()
                ? (revision->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                       ? std::optional<std::int64_t>(
                             static_cast<std::int64_t>(revision->get<std::uint64_t>()))
                       : std::nullopt)
                : std::optional<std::int64_t>(revision->get<std::int64_t>());
      else if (revision->is_string())
        info.driverRevision = parseBuildNumber(revision->get_ref<const std::string&>());
    }
    return info;
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> parseBuildNumber(std::string_view text) {
  bool negative = false;
  // The sign comes off first so that the rest can be checked as digits alone: "+34" becomes "34",
  // which matters because from_chars takes no plus sign, while "+-5" leaves "-5" and is refused.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // Parsed with the sign so that the most negative value still fits.
  std::string withSign = negative ? "-" : "";
  withSign.append(text);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  // Digits alone may still not fit: "-9223372036854775808" parses, but the same digits without the
  // minus sign are reported as out of range.
  if (error != std::errc() || end != withSign.data() + withSign.size())
    return std::nullopt;
  return value;
}

std::optional<std::int64_t> bundleBuild(const std::filesystem::path& bundle) {
  const auto info = readBundleInfo(bundle);
  if (!info || !info->version)
    return std::nullopt;
  return parseBuildNumber(*info->version);
}

} // namespace tamberlyn
