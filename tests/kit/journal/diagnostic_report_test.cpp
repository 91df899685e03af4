/*
 * Checks the plain-text activity report as exact text, so a change in wording, order or spacing
 * fails here. Rendering takes entries oldest first, normalised metadata and a generation time, and
 * either returns text with matching bytes or throws a typed error. The remaining tests cover the
 * pieces around it: date formatting, version clean-up, recognising a report by its first line and
 * copying one to the pasteboard.
 */
#include "kit/journal/diagnostic_report.h"
#include "platform/sim/sim_pasteboard.h"
#include "tests/kit/journal/support/journal_fixtures.h"

#include <functional>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Event = DiagnosticEvent;
using Metadata = DiagnosticReport::Metadata;
using testing::testNow;

// Given with leading zeros on purpose: the header below must show 1.02.300 as 1.2.300 and 00042 as
// 42.
const Metadata metadata(Metadata::Application::host, Metadata::Platform::linuxOS,
                        std::string("1.02.300"), std::string("00042"), {6, 1, 0});

// 2026-12-16T12:00:00.000Z is testNow.
constexpr std::string_view header = "Tamberlyn Activity report\n"
                                    "Format: 1\n"
                                    "App: Tamberlyn Host\n"
                                    "App version: 1.2.300\n"
                                    "Build: 42\n"
                                    "Platform: Linux\n"
                                    "OS version: 6.1.0\n"
                                    "Generated UTC: 2026-12-16T12:00:00.000Z\n";

// Discards the report and keeps only the error; an empty result means the entries and the time
// were accepted.
std::optional<DiagnosticReportError> reportErrorOf(const DiagnosticEntries& entries,
                                                   double generatedAt = testNow) {
  try {
    (void)DiagnosticReport::render(entries, metadata, generatedAt);
  } catch (const DiagnosticReportException& error) {
    return error.error();
  }
  return std::nullopt;
}

TEST(DiagnosticReportTest, EmptyReportIsTheHeaderAlone) {
  const auto report = DiagnosticReport::render({}, metadata, testNow);
  EXPECT_EQ(report.text, std::string(header) +
                             "Events: 0, latest recorded first\n"
                             "Contents: typed status only; no device identifiers or session "
                             "contents.\n\n");
  // The bytes are what gets copied or saved, so they must be the same text and not a second
  // rendering.
  EXPECT_EQ(report.data, toBytes(report.text));
  EXPECT_EQ(report.eventCount, 0u);
}

TEST(DiagnosticReportTest, LinesNewestFirstAndEqualDatesReversed) {
  // Oldest first, as the journal keeps them. The two entries dated testNow come out in reverse,
  // failure above permission, because the whole list is read backwards. 60.5 s before noon prints
  // as 11:58:59.500, and the extra 0.9 ms in 1.0009 is cut off.
  const DiagnosticEntries entries = {
      {testNow - 60.5, Event::pairing(Event::PairingState::saved)},
      {testNow, Event::permission(Event::Permission::screen, Event::PermissionState::denied)},
      {testNow, Event::failure(Event::Component::trustStore, Event::Stage::saving,
                               Event::Failure::unexpected)},
      {testNow + 1.0009,
       Event::media(Event::MediaComponent::audioOutput, Event::MediaState::running)},
      {testNow + 2, Event::connection(Event::ConnectionState::retrying)},
  };
  const auto report = DiagnosticReport::render(entries, metadata, testNow);
  // The first blank line ends the header, so everything after it is event lines.
  const std::string body = report.text.substr(report.text.find("\n\n") + 2);
  EXPECT_EQ(body, "2026-12-16T12:00:02.000Z | connection | retrying\n"
                  "2026-12-16T12:00:01.000Z | media | audioOutput | running\n"
                  "2026-12-16T12:00:00.000Z | failure | trustStore | saving | unexpected\n"
                  "2026-12-16T12:00:00.000Z | permission | screen | denied\n"
                  "2026-12-16T11:58:59.500Z | pairing | saved\n");
  EXPECT_NE(report.text.find("Events: 5, latest recorded first\n"), std::string::npos);
  EXPECT_EQ(report.eventCount, 5u);
}

TEST(DiagnosticReportTest, DatesTruncateToMilliseconds) {
  // Dates are seconds since the start of 2001 in UTC, so 100.123 is one minute and 40.123 s into
  // that year. Cutting goes towards the earlier time: -0.0005 lies before 2001 and gives .999 of
  // the last second of 2000. Rounding up could print a time that had not been reached.
  const struct {
    double date;
    const char* text;
  } cases[] = {
      {100.123, "2001-01-01T00:01:40.123Z"},
      {100.1239, "2001-01-01T00:01:40.123Z"},
      {100.9999, "2001-01-01T00:01:40.999Z"},
      {-978307200.0, "1970-01-01T00:00:00.000Z"},
      {diagnostic_limits::latestDate, "2100-01-01T00:00:00.000Z"},
      {-0.0005, "2000-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiagnosticReport::formatDate(c.date), c.text) << c.date;
  }
}

TEST(DiagnosticReportTest, LimitsTable) {
  // One entry at the given date, so a refusal can come only from that date or the generation time.
  const auto at = [](double date) {
    return DiagnosticEntries{{date, Event::pairing(Event::PairingState::opened)}};
  };
  const double year2100 = diagnostic_limits::latestDate;
  struct Case {
    const char* name;
    DiagnosticEntries entries;
    double generatedAt;
    std::optional<DiagnosticReportError> expected;
  };
  // Pairs on either side of each limit: 8192 entries, 300 s into the future, a day into the past
  // and the start of 2100. The 2100 cases have no entries, so the generation time alone is judged.
  // The last case matters because comparisons with NaN are false, so a check for being too early
  // or too late would not catch it.
  const Case cases[] = {
      {"8192 entries", testing::journalEntries(8192, testNow), testNow, std::nullopt},
      {"8193 entries", testing::journalEntries(8193, testNow), testNow,
       DiagnosticReportError::tooLarge},
      {"+300 s", at(testNow + 300), testNow, std::nullopt},
      {"+301 s", at(testNow + 301), testNow, DiagnosticReportError::invalidTime},
      {"exactly a day old", at(testNow - 86400), testNow, std::nullopt},
      {"a moment older", at(testNow - 86400.001), testNow, DiagnosticReportError::invalidTime},
      {"generated at 2100", {}, year2100, std::nullopt},
      {"a second after 2100", {}, year2100 + 1, DiagnosticReportError::invalidTime},
      {"non-finite date", at(std::nan("")), testNow, DiagnosticReportError::invalidTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportErrorOf(c.entries, c.generatedAt), c.expected);
  }
}

TEST(DiagnosticReportTest, Normalisation) {
  // A version is one to three groups of digits joined by single dots, each group at most three
  // digits long, and leading zeros are dropped. Anything else becomes unknown as a whole, so a
  // suffix such as -beta.4 is not partly kept.
  const std::pair<std::optional<std::string>, std::string> versions[] = {
      {"10.15.7", "10.15.7"},
      {"10.015", "10.15"},
      {"007", "7"},
      {"1.02.300", "1.2.300"},
      {"1.2.3-beta.4", "unknown"},
      {"1.2.3.4", "unknown"},
      {"1..2", "unknown"},
      {"1.2b", "unknown"},
      {"1234", "unknown"},
      {"", "unknown"},
      {std::nullopt, "unknown"},
      {"1.", "unknown"},
      {"100.100.100", "100.100.100"},
      {"100.100.1000", "unknown"},
  };
  for (const auto& [input, expected] : versions) {
    EXPECT_EQ(Metadata::normalizedVersion(input), expected) << input.value_or("(none)");
  }
  const std::pair<std::optional<std::string>, std::string> builds[] = {
      {"0", "0"},      {"00042", "42"},    {"123456789", "123456789"}, {"1234567890", "unknown"},
      {"", "unknown"}, {"12a", "unknown"}, {" 1", "unknown"},          {std::nullopt, "unknown"},
  };
  for (const auto& [input, expected] : builds) {
    // The 9 is the longest build number accepted: nine digits pass and ten become unknown. Leading
    // zeros go, but a plain 0 stays 0.
    EXPECT_EQ(Metadata::normalizedBuild(input, 9), expected) << input.value_or("(none)");
  }
  // Starts from numbers instead of text, so all three parts are printed even when the last is 0.
  // Each must lie between 0 and 999.
  EXPECT_EQ(Metadata::normalizedSystemVersion({14, 5, 0}), "14.5.0");
  EXPECT_EQ(Metadata::normalizedSystemVersion({1000, 5, 0}), "unknown");
  EXPECT_EQ(Metadata::normalizedSystemVersion({14, -1, 0}), "unknown");
  EXPECT_EQ(Metadata::normalizedSystemVersion({999, 999, 999}), "999.999.999");
}

TEST(DiagnosticReportTest, RecognisesReportText) {
  // The first line with its newline is enough, and what follows is not examined. The match is
  // exact from the first byte, so a leading space, a missing newline or a carriage return is
  // refused.
  EXPECT_TRUE(DiagnosticReport::isReport("Tamberlyn Activity report\n"));
  EXPECT_TRUE(DiagnosticReport::isReport(DiagnosticReport::render({}, metadata, testNow).text));
  EXPECT_FALSE(DiagnosticReport::isReport("Tamberlyn Activity report"));
  EXPECT_FALSE(DiagnosticReport::isReport(" Tamberlyn Activity report\n"));
  EXPECT_FALSE(DiagnosticReport::isReport("Tamberlyn Activity report\r\n"));
  EXPECT_FALSE(DiagnosticReport::isReport(""));
}

TEST(DiagnosticReportTest, CopyIsMarkedLocalOnly) {
  SimPasteboard pasteboard;
  const auto report = DiagnosticReport::render({}, metadata, testNow);
  EXPECT_TRUE(writeActivityReport(report.data, pasteboard));
  EXPECT_EQ(pasteboard.contents().text, report.text);
  // Marks the copy as one that stays on this machine's pasteboard.
  EXPECT_TRUE(pasteboard.contents().localOnly);
  EXPECT_FALSE(pasteboard.contents().png);
  // One write carries both the text and the mark, so there is no moment when the text is on the
  // pasteboard without it.
  EXPECT_EQ(pasteboard.writes, 1);
}

} // namespace
} // namespace tamberlyn
