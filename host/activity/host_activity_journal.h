#pragma once
// The app's one activity journal (none in the login-window role): its folder in the user's
// application support folder, its key in the keychain under the journal's service, and a key
// store that may hold keys only when the build is trusted with the keychain. An unsigned build
// (local development) gets an unavailable journal that never makes its folder.
#include "kit/journal/diagnostic_journal.h"
#include "platform/keychain.h"
#include "platform/paths.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view hostActivityService = "com.vellacourt.tamberlyn.host.diagnostics";

// <application support>/Tamberlyn Host/Diagnostics
std::filesystem::path hostActivityDirectory(const Paths& paths);

// `keychainTrusted`: the host's trust mode is the keychain one.
std::shared_ptr<DiagnosticJournal>
makeHostActivityJournal(const Paths& paths, bool keychainTrusted,
                        KeychainOperations operations = liveKeychainOperations(),
                        DiagnosticJournalOptions options = {});

// One line for the log: "ready", "unavailable (unsupportedBuild)", ...
std::string describeJournalState(const DiagnosticJournalState& state);

} // namespace tamberlyn
