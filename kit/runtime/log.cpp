/*
 * Renders log messages with private arguments masked, then hands them to the installed sink or,
 * without one, to both syslog and stderr. Log objects carry just their names; the sink, the flags
 * and the syslog status are process-wide. The flags are atomic and read without the lock, while
 * the mutex guards the sink and keeps output from different threads in sequence.
 */
#include "kit/runtime/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tamberlyn {
namespace {

constexpr std::string_view redacted = "<private>";

bool environmentFlag(const char* name) {
  // Just the exact value "1" turns a flag on; unset, "true" or "01" leave it off.
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct LogState {
  std::mutex mutex;
  Log::Sink sink;
  std::atomic<bool> showsPrivate{environmentFlag("TAMBERLYN_LOG_PRIVATE")};
  std::atomic<bool> debugEnabled{environmentFlag("TAMBERLYN_LOG_DEBUG")};
  bool syslogOpen = false;
};

LogState& state() {
  // Built on first use, so logging works during static initialization too; the environment is read
  // at that moment, and later changes go through the setters.
  static LogState s;
  return s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
  case LogLevel::debug: return LOG_DEBUG;
  case LogLevel::info: return LOG_INFO;
  case LogLevel::notice: return LOG_NOTICE;
  case LogLevel::error: return LOG_ERR;
  case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

const char* levelName(LogLevel level) {
  switch (level) {
  case LogLevel::debug: return "debug";
  case LogLevel::info: return "info";
  case LogLevel::notice: return "notice";
  case LogLevel::error: return "error";
  case LogLevel::fault: return "fault";
  }
  return "info";
}

} // namespace

Log::Log(std::string category, std::string subsystem)
    : category_(std::move(category)), subsystem_(std::move(subsystem)) {}

Log::Sink Log::setSink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The old sink goes back to the caller, who can reinstall it later; an empty sink brings back
  // syslog and stderr.
  auto previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

void Log::setShowsPrivate(bool shows) { state().showsPrivate.store(shows); }

void Log::setDebugEnabled(bool enabled) { state().debugEnabled.store(enabled); }

std::string Log::render(std::string_view format, const std::vector<detail::LogArgument>& args,
                        bool showsPrivate) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      // A placeholder without an argument vanishes and surplus arguments are ignored: "a {} b {}"
      // with the single argument 1 gives "a 1 b ". Inserted text is not scanned again, so braces
      // inside an argument stay as they are.
      if (next < args.size()) {
        const auto& arg = args[next++];
        out += (arg.isPrivate && !showsPrivate) ? std::string(redacted) : arg.text;
      }
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

void Log::write(LogLevel level, std::string_view format,
                std::initializer_list<detail::LogArgument> args) const {
  auto& s = state();
  // Checked before rendering, so disabled debug messages cost no formatting.
  if (level == LogLevel::debug && !s.debugEnabled.load()) return;
  LogRecord record{level, subsystem_, category_,
                   render(format, std::vector<detail::LogArgument>(args), s.showsPrivate.load())};
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    // Runs with the mutex held, so a sink must not call setSink or write a message itself: the
    // mutex is not recursive.
    s.sink(record);
    return;
  }
  if (!s.syslogOpen) {
    openlog("tamberlyn", LOG_PID | LOG_NDELAY, LOG_USER);
    s.syslogOpen = true;
  }
  // The message is passed as an argument, not as the format, so percent signs in it print
  // literally.
  syslog(syslogPriority(level), "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
         record.message.c_str());
  std::fprintf(stderr, "%s [%s:%s] %s\n", levelName(level), record.subsystem.c_str(),
               record.category.c_str(), record.message.c_str());
}

} // namespace tamberlyn
