/*
 * Works out two start times as wall-clock values: that of the login session, from logind, and that
 * of the process, from the kernel. The session takes two questions, first for the object of this
 * process's session and then for its timestamp. The process start is counted from boot and placed
 * on the wall clock by comparing two clocks. The functions are independent and keep no state
 * between calls.
 */
#include "platform/linux/logind_session_start.h"

#include "platform/linux/logind_bus.h"

#include <fstream>
#include <sstream>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

namespace tamberlyn {

std::optional<WallTime> loginSessionStart(const std::optional<std::string>& address) {
  std::string problem;
  const SdBus bus = connectBus(BusKind::system, address, problem);
  if (!bus)
    return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<WallTime> start;
  if (sd_bus_call_method(bus.get(), login1::service, login1::managerPath,
                         login1::managerInterface, "GetSessionByPID", &error, &reply, "u",
                         static_cast<std::uint32_t>(::getpid())) >= 0) {
    const char* path = nullptr;
    // `path` points into the reply, so the property is read before the reply is unreferenced.
    if (sd_bus_message_read(reply, "o", &path) > 0 && path) {
      std::uint64_t micros = 0;
      sd_bus_error propertyError = SD_BUS_ERROR_NULL;
      // The value is in microseconds since 1970; zero is treated as no recorded start.
      if (sd_bus_get_property_trivial(bus.get(), login1::service, path, login1::sessionInterface,
                                      "Timestamp", &propertyError, 't', &micros) >= 0 &&
          micros > 0)
        start = WallTime(std::chrono::duration_cast<WallTime::duration>(
            std::chrono::microseconds(micros)));
      sd_bus_error_free(&propertyError);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return start;
}

std::optional<WallTime> processStartTime() {
  // The 22nd field of /proc/self/stat is the start in clock ticks after boot; the command name
  // (2nd) is in parentheses and may hold spaces.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line))
    return std::nullopt;
  // The last parenthesis is sought because the name may contain one itself: in "7 (a) b) S 1" the
  // fields resume at S.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Skipping the parenthesis and its space leaves field 3 as the first word, so the 20th word read
  // is field 22. A line that ends sooner leaves ticks at 0, which is rejected below.
  for (int index = 3; index <= 22 && rest >> field; ++index)
    if (index == 22)
      ticks = std::stoull(field);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  timespec real{};
  // CLOCK_BOOTTIME includes time spent suspended, as the kernel's start ticks do; a clock that
  // pauses in sleep would put the start too late.
  if (ticks == 0 || perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &real) != 0)
    return std::nullopt;
  const auto sinceBoot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto now = std::chrono::seconds(real.tv_sec) + std::chrono::nanoseconds(real.tv_nsec);
  // Multiplying before dividing keeps the fraction: 12345 ticks at 100 a second are 123.45 s.
  const auto started = std::chrono::nanoseconds(static_cast<long long>(ticks) * 1'000'000'000LL /
                                                perSecond);
  // Now minus uptime is the moment of boot: at 1,000,000 s with 500 s of uptime, boot was at
  // 999,500 s and a start 123.45 s later is 999,623.45 s. The result rests on the current wall
  // clock, so setting that clock shifts later answers.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(now - sinceBoot + started));
}

} // namespace tamberlyn
