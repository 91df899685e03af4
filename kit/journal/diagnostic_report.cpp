/*
 * Renders journal entries and build details as a plain text report of limited size, and can put
 * such a report on the pasteboard. Version and build strings are reduced to digits and dots or to
 * "unknown" when the metadata is constructed, so render can append them as they are. render checks
 * the count and all dates before it writes the heading and one line per entry, and it throws
 * rather than shorten a report. isReport recognises the result by the same first line that render
 * puts at the top.
 */
#include "kit/journal/diagnostic_report.h"

#include "kit/journal/diagnostic_archive.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tamberlyn {

namespace {

using Error = DiagnosticReportError;

[[noreturn]] void fail(Error error) {
  throw DiagnosticReportException(error);
}

constexpr std::string_view unknown = "unknown";
// An entry may be at most 24 hours older and, with the next constant, 5 minutes newer than the
// report.
constexpr double retentionSeconds = 86'400.0;
constexpr double futureSeconds = 300.0;

// True for an empty string, so callers must rule that out themselves.
bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The decimal value of a run of ASCII digits, without leading zeros.
std::string withoutLeadingZeros(std::string_view digits) {
  // Works on the text, so no number can overflow: "007" gives "7" and "000" gives "0".
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

void appendValues(std::string& line, std::initializer_list<std::string_view> values) {
  for (auto value : values) {
    line += " | ";
    line += value;
  }
}

} // namespace

const char* DiagnosticReportException::what() const noexcept {
  return error_ == Error::invalidTime ? "A report date is out of range."
                                      : "The report is too large.";
}

std::string_view rawValue(DiagnosticReport::Metadata::Platform platform) {
  using P = DiagnosticReport::Metadata::Platform;
  switch (platform) {
  case P::macOS:
    return "macOS";
  case P::macCatalyst:
    return "macCatalyst";
  case P::iOS:
    return "iOS";
  case P::iPadOS:
    return "iPadOS";
  case P::linuxOS:
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enumeration.
    break;
  }
  return "Linux";
}

DiagnosticReport::Metadata::Metadata(Application application_, Platform platform_,
                                     const std::optional<std::string>& appVersion_,
                                     const std::optional<std::string>& build_,
                                     OperatingSystemVersion operatingSystem)
    : application(application_), platform(platform_), appVersion(normalizedVersion(appVersion_)),
      build(normalizedBuild(build_, 9)), systemVersion(normalizedSystemVersion(operatingSystem)) {}

std::string
DiagnosticReport::Metadata::normalizedVersion(const std::optional<std::string>& version) {
  // Three pieces of three digits and two dots make 11 characters, so a longer string cannot pass
  // the checks below.
  if (!version || version->size() > 11) {
    return std::string(unknown);
  }
  std::string result;
  std::size_t pieces = 0;
  std::string_view rest(*version);
  // Takes one piece per round: "01.20.003" becomes "1.20.3". A fourth piece, a letter or an empty
  // piece makes the whole version unknown; "1." fails because an empty piece follows its dot.
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (++pieces > 3 || piece.empty() || piece.size() > 3 || !allDigits(piece)) {
      return std::string(unknown);
    }
    if (!result.empty()) {
      result += '.';
    }
    result += withoutLeadingZeros(piece);
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return result;
}

std::string DiagnosticReport::Metadata::normalizedBuild(const std::optional<std::string>& build,
                                                        std::size_t maxLength) {
  // The empty case needs its own test because allDigits accepts it.
  if (!build || build->empty() || build->size() > maxLength || !allDigits(*build)) {
    return std::string(unknown);
  }
  return withoutLeadingZeros(*build);
}

std::string DiagnosticReport::Metadata::normalizedSystemVersion(OperatingSystemVersion version) {
  const auto inRange = [](std::int64_t part) { return part >= 0 && part <= 999; };
  // All three parts must be from 0 to 999. Zeros are printed too, so 14, 5 and 0 give "14.5.0".
  if (!inRange(version.major) || !inRange(version.minor) || !inRange(version.patch)) {
    return std::string(unknown);
  }
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

std::string DiagnosticReport::formatDate(double secondsSince2001) {
  using namespace std::chrono;
  // Whole microseconds first, so a stored 100.123 (a hair below in binary) still prints .123;
  // then milliseconds by truncation toward the past.
  constexpr std::int64_t referenceMicros = 978'307'200'000'000;
  // The constant is the time from 1970 to 2001 in microseconds. A date of 100.123 gives
  // 978307300123000, then 978307300123 milliseconds, and prints as 2001-01-01T00:01:40.123Z.
  // llround needs a finite value that fits 64 bits, so dates have to be checked before they come
  // here, as render does.
  const auto micros =
      static_cast<std::int64_t>(std::llround(secondsSince2001 * 1e6)) + referenceMicros;
  std::int64_t millis = micros / 1000;
  // Integer division rounds toward zero, which is the wrong way before 1970: -1500 gives -1 with
  // remainder -500, and the step down makes it -2. An exact multiple has remainder 0 and stays.
  if (micros % 1000 < 0) {
    --millis;
  }
  const sys_time<milliseconds> time{milliseconds(millis)};
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  // A date with a four-digit year takes 24 characters and the closing null, and snprintf never
  // writes past the given size.
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text.data();
}

std::string DiagnosticReport::line(const DiagnosticEntry& entry) {
  using Event = DiagnosticEvent;
  std::string text = formatDate(entry.date);
  // Each kind of event has different members, so the branch is picked at compile time. The final
  // else takes every remaining kind, so a new kind without component, stage and failure does not
  // compile until it gets its own branch.
  std::visit(
      [&text](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Event::ConnectionEvent>) {
          appendValues(text, {"connection", rawValue(value.state)});
        } else if constexpr (std::is_same_v<T, Event::PairingEvent>) {
          appendValues(text, {"pairing", rawValue(value.state)});
        } else if constexpr (std::is_same_v<T, Event::PermissionEvent>) {
          appendValues(text, {"permission", rawValue(value.permission), rawValue(value.state)});
        } else if constexpr (std::is_same_v<T, Event::MediaEvent>) {
          appendValues(text, {"media", rawValue(value.component), rawValue(value.state)});
        } else {
          appendValues(text, {"failure", rawValue(value.component), rawValue(value.stage),
                              rawValue(value.failure)});
        }
      },
      entry.event.value());
  return text;
}

DiagnosticReport DiagnosticReport::render(const DiagnosticEntries& entries,
                                          const Metadata& metadata, double generatedAt) {
  if (entries.size() > maxEntries) {
    fail(Error::tooLarge);
  }
  if (!isValidDiagnosticDate(generatedAt)) {
    fail(Error::invalidTime);
  }
  for (const auto& entry : entries) {
    // Both limits are inclusive: for a report made at 100000, dates from 13600 to 100300 pass. The
    // negated comparisons also refuse NaN. One bad date fails the whole report.
    if (!isValidDiagnosticDate(entry.date) || !(entry.date >= generatedAt - retentionSeconds) ||
        !(entry.date - generatedAt <= futureSeconds)) {
      fail(Error::invalidTime);
    }
  }
  DiagnosticReport report;
  std::string& text = report.text;
  text += firstLine;
  text += "\nFormat: 1\nApp: ";
  text += metadata.application == Metadata::Application::host ? "Tamberlyn Host" : "Tamberlyn";
  text += "\nApp version: " + metadata.appVersion;
  text += "\nBuild: " + metadata.build;
  text += "\nPlatform: ";
  text += rawValue(metadata.platform);
  text += "\nOS version: " + metadata.systemVersion;
  text += "\nGenerated UTC: " + formatDate(generatedAt);
  text += "\nEvents: " + std::to_string(entries.size()) + ", latest recorded first";
  text += "\nContents: typed status only; no device identifiers or session contents.\n\n";
  // The journal appends new entries at the end, so walking backwards puts the latest first, as the
  // heading promises.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string eventLine = line(*it) + "\n";
    // The size is tested with the line and its newline included, before appending, so a report of
    // exactly maxBytes is still accepted.
    if (text.size() + eventLine.size() > maxBytes) {
      fail(Error::tooLarge);
    }
    text += eventLine;
  }
  report.data = toBytes(text);
  report.eventCount = entries.size();
  return report;
}

bool DiagnosticReport::isReport(std::string_view text) {
  // The text must be longer than the first line, which makes the index below valid. The newline
  // test refuses text whose first line merely begins the same way.
  return text.size() > firstLine.size() && text.starts_with(firstLine) &&
         text[firstLine.size()] == '\n';
}

bool writeActivityReport(ByteView data, Pasteboard& pasteboard) {
  PasteboardContents contents;
  contents.text = toString(data);
  contents.localOnly = true;
  // Only success or failure is passed on; the value that write returns is dropped.
  return pasteboard.write(contents).has_value();
}

} // namespace tamberlyn
