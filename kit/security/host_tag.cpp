/*
 * Computes the tag a host advertises and checks a received one. The time is reduced to a day
 * number, which is hashed together with the host id. A hash cannot be turned back into an id, so
 * matches recomputes the tags of a known host and compares them.
 */
#include "kit/security/host_tag.h"

#include "kit/crypto/hash.h"
#include "kit/security/pairing.h"

#include <charconv>

namespace tamberlyn::HostTag {
namespace {

constexpr std::string_view tagLabel = "tamberlyn.bonjour.v1|";
constexpr std::int64_t secondsPerDay = 86400;
constexpr std::size_t tagBytes = 8;

} // namespace

std::int64_t dayNumber(WallTime time) {
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // Floor division: -1 s is day -1, not day 0.
  std::int64_t day = seconds / secondsPerDay;
  // Division rounds toward zero: -86401 / 86400 gives -1 with remainder -1, and one less, -2, is
  // the floor.
  if (seconds % secondsPerDay < 0)
    --day;
  return day;
}

std::string tag(std::string_view hostID, std::int64_t day) {
  // A signed 64-bit number takes at most 20 characters, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, day).ptr;
  std::string text(tagLabel);
  text.append(hostID).append("|").append(digits, end);
  const Sha256Digest digest = sha256(asBytes(text));
  return Pairing::hexString(ByteView(digest).first(tagBytes));
}

std::string tagOn(std::string_view hostID, WallTime time) {
  return tag(hostID, dayNumber(time));
}

std::string tagToday(std::string_view hostID, const Clock& clock) {
  return tagOn(hostID, clock.wallNow());
}

bool matches(std::string_view received, std::string_view hostID, WallTime now) {
  const std::int64_t day = dayNumber(now);
  // At 00:01 on day 20000 a device still accepts the tag made at 23:59 on day 19999.
  for (std::int64_t d : {day - 1, day, day + 1})
    if (tag(hostID, d) == received)
      return true;
  return false;
}

bool matches(std::string_view received, std::string_view hostID, const Clock& clock) {
  return matches(received, hostID, clock.wallNow());
}

} // namespace tamberlyn::HostTag
