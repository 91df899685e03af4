#pragma once
// Runs one call into the sound system and turns any exception it raises into a logged `false`, so
// no fault inside an engine can end the process.
#include <functional>
#include <string_view>

namespace tamberlyn::ExceptionCatcher {

// The log line: the exception's type, then its reason.
inline constexpr std::string_view caughtFormat = "Tamberlyn: caught %@: %@";

// True when `block` ran to its end; false when it threw (logged, not rethrown).
[[nodiscard]] bool perform(const std::function<void()>& block);

} // namespace tamberlyn::ExceptionCatcher
