/*
 * Sets up the host's activity journal with its directory and key store, and supplies the system
 * details for its reports and a short text for its state. Version parts that cannot be read become
 * -1 and a missing failure becomes storageUnavailable, so callers get a usable value in either
 * case.
 */
#include "host/activity/host_activity_journal.h"

#include <charconv>
#include <sys/utsname.h>

namespace tamberlyn {

// Only composes the path; nothing is created on disk here.
std::filesystem::path hostActivityDirectory(const Paths& paths) {
  return paths.userApplicationSupport() / "Tamberlyn Host" / "Diagnostics";
}

std::shared_ptr<DiagnosticJournal> makeHostActivityJournal(const Paths& paths, bool keychainTrusted,
                                                           KeychainOperations operations,
                                                           DiagnosticJournalOptions options) {
  auto keys = std::make_shared<DiagnosticKeyStore>(std::string(hostActivityService),
                                                   protectedStoragePolicy(keychainTrusted),
                                                   std::move(operations));
  return DiagnosticJournal::create(hostActivityDirectory(paths), std::move(keys),
                                   std::move(options));
}

// Reads up to three numbers separated by dots and stops at the first thing that doesn't fit.
// "6.8.0-45-generic" gives 6, 8 and 0; "6.8" gives 6, 8 and -1.
DiagnosticReport::Metadata::OperatingSystemVersion parseKernelVersion(std::string_view release) {
  std::int64_t parts[3] = {-1, -1, -1};
  const char* cursor = release.data();
  const char* end = release.data() + release.size();
  for (int i = 0; i < 3; ++i) {
    std::int64_t value = 0;
    const auto [next, error] = std::from_chars(cursor, end, value);
    // Text that is not a number, or one too large for 64 bits, leaves this part and those after it
    // at -1.
    if (error != std::errc() || next == cursor)
      break;
    parts[i] = value;
    // The end is tested before the character is read, since a string_view need not have a
    // terminator.
    if (next == end || *next != '.')
      break;
    cursor = next + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

DiagnosticReport::Metadata hostReportMetadata(const std::optional<std::string>& appVersion,
                                              const std::optional<std::string>& build) {
  utsname system{};
  // If the system call fails, the metadata is still built, with all three parts at -1.
  const auto version = ::uname(&system) == 0
                           ? parseKernelVersion(system.release)
                           : DiagnosticReport::Metadata::OperatingSystemVersion{-1, -1, -1};
  return DiagnosticReport::Metadata(DiagnosticReport::Metadata::Application::host,
                                    DiagnosticReport::Metadata::Platform::linuxOS, appVersion,
                                    build, version);
}

std::string describeJournalState(const DiagnosticJournalState& state) {
  switch (state.kind()) {
  case DiagnosticJournalState::Kind::starting:
    return "starting";
  case DiagnosticJournalState::Kind::ready:
    return "ready";
  case DiagnosticJournalState::Kind::clearing:
    return "clearing";
  // Leaves the switch so that the failure's raw value can be added to the text below.
  case DiagnosticJournalState::Kind::unavailable:
    break;
  }
  return "unavailable (" +
         std::string(
             rawValue(state.failure().value_or(DiagnosticJournalFailure::storageUnavailable))) +
         ")";
}

} // namespace tamberlyn
