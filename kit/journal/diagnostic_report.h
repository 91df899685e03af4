#pragma once
// The Activity report: a plain-text rendering of journal rows that the user can preview, copy and
// save. Header lines first, then one line per event, newest first, e.g.
//   2026-12-15T10:31:10.123Z | permission | screen | denied
// Dates are ISO 8601 in UTC with milliseconds (truncated, never rounded up). A copied report is
// marked local-only on the clipboard, and clipboard sharing never sends report text to a device.
#include "kit/journal/diagnostic_event.h"
#include "platform/pasteboard.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

enum class DiagnosticReportError { invalidTime, tooLarge };

class DiagnosticReportException : public std::exception {
public:
  explicit DiagnosticReportException(DiagnosticReportError error) : error_(error) {}
  DiagnosticReportError error() const { return error_; }
  const char* what() const noexcept override;

private:
  DiagnosticReportError error_;
};

struct DiagnosticReport {
  struct Metadata {
    enum class Application { host, client };
    // The four systems the report format names, and Linux, where this host runs.
    enum class Platform { macOS, macCatalyst, iOS, iPadOS, linuxOS };

    Application application = Application::host;
    Platform platform = Platform::linuxOS;
    std::string appVersion = "unknown";
    std::string build = "unknown";
    std::string systemVersion = "unknown";

    struct OperatingSystemVersion {
      std::int64_t major = 0;
      std::int64_t minor = 0;
      std::int64_t patch = 0;
    };

    Metadata(Application application, Platform platform,
             const std::optional<std::string>& appVersion, const std::optional<std::string>& build,
             OperatingSystemVersion operatingSystem);

    // Up to three dot-separated pieces of 1 to 3 digits, printed without leading zeros.
    static std::string normalizedVersion(const std::optional<std::string>& version);
    // 1 to `maxLength` digits, printed without leading zeros.
    static std::string normalizedBuild(const std::optional<std::string>& build,
                                       std::size_t maxLength);
    // major.minor.patch when each lies in 0...999.
    static std::string normalizedSystemVersion(OperatingSystemVersion version);
  };

  static constexpr std::string_view firstLine = "Tamberlyn Activity report";
  static constexpr std::size_t maxEntries = 8192;
  static constexpr std::size_t maxBytes = 2'097'152;

  std::string text;
  Bytes data;
  std::size_t eventCount = 0;

  // `generatedAt` and the entries' dates in seconds since 2001-01-01. Throws
  // DiagnosticReportException; never returns part of a report.
  static DiagnosticReport render(const DiagnosticEntries& entries, const Metadata& metadata,
                                 double generatedAt);
  // One event line (without its line feed).
  static std::string line(const DiagnosticEntry& entry);
  // ISO 8601 UTC with milliseconds, truncated: 2026-12-15T10:31:10.123Z.
  static std::string formatDate(double secondsSince2001);
  // True when `text` begins with the report's first line and its line feed.
  static bool isReport(std::string_view text);
};

std::string_view rawValue(DiagnosticReport::Metadata::Platform platform);

// Puts the report on the clipboard as plain text marked local-only (the marker type holds the one
// byte 0x01). True when the clipboard took it.
bool writeActivityReport(ByteView data, Pasteboard& pasteboard);

} // namespace tamberlyn
