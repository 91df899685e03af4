// Reads arbitrary bytes as the restart attempts record, as the daemon does from its file. A
// record that reads imposes a wait between none and an hour, and its message names 1 to 60
// minutes.
#include "host/helper/restart_attempts.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RestartAttempts::Record record;
  try {
    record = JsonCoding<RestartAttempts::Record>::decode(parseJson(ByteView(data, size), 4));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  const auto wait = RestartAttempts::waitFor(record.failures);
  if (!wait)
    return record.failures < RestartAttempts::freeFailures ? 0 : (std::abort(), 0);
  if (*wait < RestartAttempts::baseWait || *wait > RestartAttempts::maximumWait)
    std::abort();
  const auto message = RestartAttempts::tooManyMessage(*wait);
  if (message.find(" minute") == std::string::npos)
    std::abort();
  return 0;
}
