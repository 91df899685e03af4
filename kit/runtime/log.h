#pragma once
// The system log facade: one subsystem and a category per component, to syslog and stderr.
// Text arguments are private by default and print as "<private>" unless the debug setting
// TAMBERLYN_LOG_PRIVATE=1 is on; numbers are public. Wrap an argument in `logPublic` to show it
// or in `logPrivate` to hide a number. Secret buffers have no text form at all, so they cannot
// reach a log line by accident.
#include <charconv>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tamberlyn {

inline constexpr std::string_view hostLogSubsystem = "com.vellacourt.tamberlyn.host";

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;  // after redaction
};

template <typename T> struct LogPublic { const T& value; };
template <typename T> struct LogPrivate { const T& value; };
template <typename T> LogPublic<T> logPublic(const T& value) { return {value}; }
template <typename T> LogPrivate<T> logPrivate(const T& value) { return {value}; }

namespace detail {
struct LogArgument {
  std::string text;
  bool isPrivate;
};

template <typename T> std::string logText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
  } else if constexpr (std::is_enum_v<T>) {
    return logText(static_cast<std::underlying_type_t<T>>(value));
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "log arguments are numbers, enumerations or text");
    return std::string(std::string_view(value));
  }
}

template <typename T> LogArgument logArgument(const T& value) {
  return {logText(value), !(std::is_arithmetic_v<T> || std::is_enum_v<T>)};
}
template <typename T> LogArgument logArgument(const LogPublic<T>& value) {
  return {logText(value.value), false};
}
template <typename T> LogArgument logArgument(const LogPrivate<T>& value) {
  return {logText(value.value), true};
}
} // namespace detail

class Log {
public:
  using Sink = std::function<void(const LogRecord&)>;

  explicit Log(std::string category, std::string subsystem = std::string(hostLogSubsystem));

  template <typename... A> void debug(std::string_view format, const A&... a) const {
    write(LogLevel::debug, format, {detail::logArgument(a)...});
  }
  template <typename... A> void info(std::string_view format, const A&... a) const {
    write(LogLevel::info, format, {detail::logArgument(a)...});
  }
  template <typename... A> void notice(std::string_view format, const A&... a) const {
    write(LogLevel::notice, format, {detail::logArgument(a)...});
  }
  template <typename... A> void error(std::string_view format, const A&... a) const {
    write(LogLevel::error, format, {detail::logArgument(a)...});
  }
  template <typename... A> void fault(std::string_view format, const A&... a) const {
    write(LogLevel::fault, format, {detail::logArgument(a)...});
  }

  const std::string& category() const { return category_; }

  // Replaces syslog and stderr with `sink` (tests capture lines this way); an empty sink
  // restores them. Returns the sink that was set before.
  static Sink setSink(Sink sink);
  // The debug setting that shows private arguments; off unless TAMBERLYN_LOG_PRIVATE=1.
  static void setShowsPrivate(bool shows);
  // Debug lines are dropped unless TAMBERLYN_LOG_DEBUG=1 or this is on.
  static void setDebugEnabled(bool enabled);

  // Replaces each "{}" in `format` by the next argument, redacting private ones.
  static std::string render(std::string_view format, const std::vector<detail::LogArgument>& args,
                            bool showsPrivate);

private:
  void write(LogLevel level, std::string_view format,
             std::initializer_list<detail::LogArgument> args) const;

  std::string category_;
  std::string subsystem_;
};

} // namespace tamberlyn
