/*
 * Picks a greeting from the local hour, with night covering whatever the three daytime ranges
 * leave: 22 to 4.
 */
#include "design/greeting.h"

#include <ctime>

namespace tamberlyn::design::TambGreeting {

std::string_view messageForHour(int hour) {
  if (hour >= 5 && hour <= 11)
    return morning;
  if (hour >= 12 && hour <= 16)
    return afternoon;
  if (hour >= 17 && hour <= 21)
    return evening;
  return night;
}

std::string_view message(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // If the local time cannot be worked out, hour 0 stands in and gives the night greeting.
  if (!::localtime_r(&seconds, &local))
    return messageForHour(0);
  return messageForHour(local.tm_hour);
}

} // namespace tamberlyn::design::TambGreeting
