#pragma once
// What the Activity panel and its report views show for a given model state: labels, which
// buttons are enabled, which body is drawn. The Qt Quick views only lay these out.
#include "kit/journal/diagnostic_ingress.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

struct ActivityPanelView {
  enum class Body { progress, rows, empty, note };

  // The explanation, the two buttons and the report entry; hidden for `unsupportedBuild`.
  bool showsActions = true;
  std::string recoveryLabel;
  bool recoveryEnabled = false;
  bool clearEnabled = false;
  // The report entry (while the state is ready).
  bool reportEnabled = false;
  Body body = Body::progress;
  // "Loading Activity…" or "Clearing Activity…" for the progress body.
  std::string progressText;
  // The note's sentence and whether it calls for attention (else it informs).
  std::string noteText;
  bool noteAttention = false;
  // "3 recent events · newest first" above the rows.
  std::string caption;
};

ActivityPanelView activityPanelView(const DiagnosticJournalState& state, bool clearPending,
                                    std::size_t rowCount);

// The report entry's button label while a preview is (or is not) being prepared.
std::string_view activityReportEntryLabel(bool preparing);
// "3 events · 1204 bytes · UTF-8": one wording for every count.
std::string activityReportSummary(std::size_t eventCount, std::size_t byteCount);
// The report's text split at every line feed, empty lines kept.
std::vector<std::string> activityReportLines(std::string_view text);

inline constexpr std::string_view activityHeader = "Private on this device";
inline constexpr std::string_view activityExplanation =
    "Recent connection, permission and media status. Kept for up to 24 hours, with cleanup when "
    "Tamberlyn is running.";
inline constexpr std::string_view activityFooter =
    "No screen, sound, typed text, clipboard contents or device names. Nothing is sent "
    "automatically. Clear doesn't erase the system's own logs, backups or copies you've already "
    "copied or saved.";

} // namespace tamberlyn
