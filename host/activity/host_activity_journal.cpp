#include "host/activity/host_activity_journal.h"

namespace tamberlyn {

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

std::string describeJournalState(const DiagnosticJournalState& state) {
  switch (state.kind()) {
  case DiagnosticJournalState::Kind::starting:
    return "starting";
  case DiagnosticJournalState::Kind::ready:
    return "ready";
  case DiagnosticJournalState::Kind::clearing:
    return "clearing";
  case DiagnosticJournalState::Kind::unavailable:
    break;
  }
  return "unavailable (" +
         std::string(
             rawValue(state.failure().value_or(DiagnosticJournalFailure::storageUnavailable))) +
         ")";
}

} // namespace tamberlyn
