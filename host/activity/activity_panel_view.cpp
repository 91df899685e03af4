/*
 * Turns a journal state, a pending clear and a row count into what the Activity panel draws, and
 * words the report's button, summary and lines. The functions read nothing but their arguments and
 * keep nothing between calls, so a caller has to ask again whenever one of those inputs changes.
 */
#include "host/activity/activity_panel_view.h"

#include "host/activity/activity_event_text.h"

namespace tamberlyn {

namespace {
using Kind = DiagnosticJournalState::Kind;
constexpr std::string_view clearUnfinished =
    "Clear hasn't completed. Recording is paused. Retry Clear to finish.";
} // namespace

ActivityPanelView activityPanelView(const DiagnosticJournalState& state, bool clearPending,
                                    std::size_t rowCount) {
  ActivityPanelView view;
  const bool unsupported = state.kind() == Kind::unavailable &&
                           state.failure() == DiagnosticJournalFailure::unsupportedBuild;
  const bool busy = state.kind() == Kind::starting || state.kind() == Kind::clearing;
  view.showsActions = !unsupported;
  // A pending clear wins over the state, so the label can be Retry Clear even while the journal is
  // ready.
  view.recoveryLabel = clearPending                         ? "Retry Clear"
                       : state.kind() == Kind::unavailable ? "Retry"
                                                            : "Refresh";
  view.recoveryEnabled = !busy && !unsupported;
  // While a clear is pending, clearing again is offered through the recovery button instead of
  // this one.
  view.clearEnabled = !busy && !unsupported && !clearPending;
  view.reportEnabled = state.kind() == Kind::ready;
  switch (state.kind()) {
  case Kind::starting:
    view.body = ActivityPanelView::Body::progress;
    view.progressText = "Loading Activity\u2026";
    break;
  case Kind::clearing:
    view.body = ActivityPanelView::Body::progress;
    view.progressText = "Clearing Activity\u2026";
    break;
  case Kind::ready:
    view.body = rowCount > 0 ? ActivityPanelView::Body::rows : ActivityPanelView::Body::empty;
    view.caption = std::to_string(rowCount) + " recent events \u00b7 newest first";
    break;
  case Kind::unavailable: {
    // An unavailable state that carries no failure is worded as storageUnavailable, which also
    // makes the note call for attention.
    const auto failure = state.failure().value_or(DiagnosticJournalFailure::storageUnavailable);
    view.body = ActivityPanelView::Body::note;
    view.noteText = clearPending ? std::string(clearUnfinished)
                                 : std::string(activityFailureMessage(failure));
    view.noteAttention = failure != DiagnosticJournalFailure::unsupportedBuild;
    break;
  }
  }
  return view;
}

std::string_view activityReportEntryLabel(bool preparing) {
  return preparing ? "Preparing Report\u2026" : "Preview Report";
}

std::string activityReportSummary(std::size_t eventCount, std::size_t byteCount) {
  return std::to_string(eventCount) + " events \u00b7 " + std::to_string(byteCount) +
         " bytes \u00b7 UTF-8";
}

// There is always one more line than there are line feeds: "a\n\nb" gives "a", "" and "b", "a\n"
// gives "a" and "", and an empty text gives one empty line.
std::vector<std::string> activityReportLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

} // namespace tamberlyn
