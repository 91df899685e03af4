#pragma once
// The plug-in's host clock: nanoseconds of CLOCK_MONOTONIC (a timebase of 1/1). Tests replace the
// reading so that zero-time-stamp periods pass without waiting.
#include <cstdint>

namespace tamberlyn::microphone {

using HostClock = std::uint64_t (*)();
// Restores CLOCK_MONOTONIC when given null.
void setHostClock(HostClock clock);
std::uint64_t hostTimeNow();

// Puts the process-wide state back as a fresh load of the plug-in has it (references, host,
// IO count, clock anchor, ring), so inputs replayed one by one do not depend on each other.
void resetProcessState();

} // namespace tamberlyn::microphone
