#pragma once
// When the login session this process belongs to began, as logind records it.
#include "kit/runtime/clock.h"

#include <optional>
#include <string>

namespace tamberlyn {

// The session's start (its "Timestamp") on the system bus at `address` (the standard one when
// absent); nothing when the process is in no session or logind does not answer.
std::optional<WallTime> loginSessionStart(const std::optional<std::string>& address = std::nullopt);

// When this process began, from the kernel's record of it; nothing when unreadable.
std::optional<WallTime> processStartTime();

} // namespace tamberlyn
