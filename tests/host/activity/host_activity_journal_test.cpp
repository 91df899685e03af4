/*
 * Checks where the host keeps its Activity journal, how a kernel release string becomes a printed
 * version, and what a report says about the machine. The paths come from a given lookup, while the
 * last test compares with the running kernel.
 */
#include "host/activity/host_activity_journal.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace tamberlyn {
namespace {

TEST(HostActivityJournalTest, FolderAndService) {
  const Paths paths("/home/someone", [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME")
      return "/data";
    return std::nullopt;
  });
  EXPECT_EQ(hostActivityDirectory(paths), "/data/Tamberlyn Host/Diagnostics");
  EXPECT_EQ(hostActivityService, "com.vellacourt.tamberlyn.host.diagnostics");
}

TEST(HostActivityJournalTest, KernelVersionTable) {
  const struct {
    const char* release;
    const char* printed;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"6.18.2", "6.18.2"}, {"5.15", "unknown"},
      {"4.19.0+", "4.19.0"},       {"", "unknown"},      {"x.1.2", "unknown"},
      {"6.1000.0", "unknown"},     {"6.1.0.7", "6.1.0"},
  };
  for (const auto& c : cases) {
    // Parsing and printing are checked as one step: "6.1.0-18-amd64" keeps 6.1.0, while "5.15" has
    // no third number and gives "unknown".
    EXPECT_EQ(DiagnosticReport::Metadata::normalizedSystemVersion(parseKernelVersion(c.release)),
              c.printed)
        << c.release;
  }
}

TEST(HostActivityJournalTest, ReportsTellWhereTheyWereMade) {
  const auto metadata = hostReportMetadata(std::string("0.1.0"), std::nullopt);
  EXPECT_EQ(rawValue(metadata.platform), "Linux");
  EXPECT_EQ(metadata.appVersion, "0.1.0");
  EXPECT_EQ(metadata.build, "unknown");
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  EXPECT_EQ(metadata.systemVersion, DiagnosticReport::Metadata::normalizedSystemVersion(
                                        parseKernelVersion(system.release)));
  // Without this, the comparison above would also pass if both sides were "unknown".
  EXPECT_NE(metadata.systemVersion, "unknown");
}

} // namespace
} // namespace tamberlyn
