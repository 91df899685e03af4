#pragma once
// The daily rotating tag a host advertises in place of its id: 16 lower-case hex digits of
// SHA-256("tamberlyn.bonjour.v1|" + hostID + "|" + day), where day is the floor of Unix seconds
// over 86400, so the tag changes at midnight UTC.
#include "kit/runtime/clock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamberlyn::HostTag {

// The day number of a wall time: floor(seconds since 1970-01-01 UTC / 86400), negative before.
std::int64_t dayNumber(WallTime time);

std::string tag(std::string_view hostID, std::int64_t day);
std::string tagOn(std::string_view hostID, WallTime time);
std::string tagToday(std::string_view hostID, const Clock& clock);

// Device side: whether `tag` is the host's tag of yesterday, today or tomorrow, so a host whose
// clock is up to a day off is still recognised.
bool matches(std::string_view tag, std::string_view hostID, WallTime now);
bool matches(std::string_view tag, std::string_view hostID, const Clock& clock);

} // namespace tamberlyn::HostTag
