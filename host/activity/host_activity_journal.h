#pragma once
// The app's one activity journal (none in the login-window role): its folder in the user's
// application support folder, its key in the keychain under the journal's service, and a key
// store that may hold keys only when the build is trusted with the keychain. An unsigned build
// (local development) gets an unavailable journal that never makes its folder.
#include "kit/journal/diagnostic_journal.h"
#include "kit/journal/diagnostic_report.h"
#include "platform/keychain.h"
#include "platform/paths.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view hostActivityService = "com.vellacourt.tamberlyn.host.diagnostics";

// <application support>/Tamberlyn Host/Diagnostics
std::filesystem::path hostActivityDirectory(const Paths& paths);

// `keychainTrusted`: the host's trust mode is the keychain one.
std::shared_ptr<DiagnosticJournal>
makeHostActivityJournal(const Paths& paths, bool keychainTrusted,
                        KeychainOperations operations,
                        DiagnosticJournalOptions options = {});

// The kernel's release text ("6.1.0-18-amd64") as major.minor.patch; a part that is missing or
// not a number gives -1, which the report prints as "unknown".
DiagnosticReport::Metadata::OperatingSystemVersion parseKernelVersion(std::string_view release);

// The header values of every report this host makes: the host app on Linux, this build's version
// and the running kernel's version.
DiagnosticReport::Metadata hostReportMetadata(const std::optional<std::string>& appVersion,
                                              const std::optional<std::string>& build);

// One line for the log: "ready", "unavailable (unsupportedBuild)", ...
std::string describeJournalState(const DiagnosticJournalState& state);

} // namespace tamberlyn
