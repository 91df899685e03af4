#pragma once
// The dashboard's time-of-day greeting.
#include <chrono>
#include <string_view>

namespace tamberlyn::design::TambGreeting {

inline constexpr std::string_view morning = "Good morning";
inline constexpr std::string_view afternoon = "Good afternoon";
inline constexpr std::string_view evening = "Good evening";
inline constexpr std::string_view night = "Good night";

// The greeting for an hour of the day, 0 to 23.
std::string_view messageForHour(int hour);
// The greeting for the local hour of `time` (the user's time zone).
std::string_view message(std::chrono::system_clock::time_point time);

} // namespace tamberlyn::design::TambGreeting
