// What the Activity panel shows in each state: labels, enabled buttons and bodies as one table,
// and the report views' words.
#include "host/activity/activity_panel_view.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using State = DiagnosticJournalState;
using Failure = DiagnosticJournalFailure;
using Body = ActivityPanelView::Body;

// The view is computed from three inputs only: the journal's state, whether a clear is pending,
// and the number of rows. Each case lists the whole result, so a change to one state can't slip
// into another unnoticed.
TEST(ActivityPanelView, StateTable) {
  const struct {
    const char* name;
    State state;
    // A pending clear takes precedence over the failure: the note speaks of the clear and not of
    // the key, the button becomes "Retry Clear", and Clear itself is disabled.
    bool clearPending;
    // In the ready state this chooses the body, rows for 1 and empty for 0, and is also the number
    // in the caption.
    std::size_t rows;
    bool actions;
    const char* recovery;
    // Having no rows disables nothing: a ready but empty journal can still be cleared and
    // reported. A busy one can be cleared but not reported.
    bool recoveryEnabled, clearEnabled, reportEnabled;
    Body body;
    const char* text; // progress, note or caption
    // Set for failures that a retry may resolve. The unsupported build offers no actions, and its
    // note is shown without attention.
    bool attention;
  } cases[] = {
      {"starting", State::starting(), false, 0, true, "Refresh", false, false, false,
       Body::progress, "Loading Activity\u2026", false},
      {"clearing", State::clearing(), false, 0, true, "Refresh", false, false, false,
       Body::progress, "Clearing Activity\u2026", false},
      {"ready, one row", State::ready(), false, 1, true, "Refresh", true, true, true, Body::rows,
       "1 recent events \u00b7 newest first", false},
      {"ready, empty", State::ready(), false, 0, true, "Refresh", true, true, true, Body::empty,
       "0 recent events \u00b7 newest first", false},
      {"busy", State::unavailable(Failure::busy), false, 0, true, "Retry", true, true, false,
       Body::note, "Activity is busy. Try again shortly.", true},
      {"unsupported build", State::unavailable(Failure::unsupportedBuild), false, 0, false, "Retry",
       false, false, false, Body::note,
       "This version can't access protected Activity storage. A compatible signed version of "
       "Tamberlyn is needed to enable Activity. A copy you built yourself works once you sign it, "
       "as \"Self-built copies\" in the README shows.",
       false},
      {"clear pending", State::unavailable(Failure::keyUnavailable), true, 0, true, "Retry Clear",
       true, false, false, Body::note,
       "Clear hasn't completed. Recording is paused. Retry Clear to finish.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = activityPanelView(c.state, c.clearPending, c.rows);
    EXPECT_EQ(view.showsActions, c.actions);
    EXPECT_EQ(view.recoveryLabel, c.recovery);
    EXPECT_EQ(view.recoveryEnabled, c.recoveryEnabled);
    EXPECT_EQ(view.clearEnabled, c.clearEnabled);
    EXPECT_EQ(view.reportEnabled, c.reportEnabled);
    EXPECT_EQ(view.body, c.body);
    // Picks the text that belongs to the body; rows and empty both use the caption.
    const std::string shown = view.body == Body::progress ? view.progressText
                              : view.body == Body::note   ? view.noteText
                                                          : view.caption;
    EXPECT_EQ(shown, c.text);
    EXPECT_EQ(view.noteAttention, c.attention);
  }
}

TEST(ActivityPanelView, ReportWords) {
  EXPECT_EQ(activityReportEntryLabel(true), "Preparing Report\u2026");
  EXPECT_EQ(activityReportEntryLabel(false), "Preview Report");
  // No singular form.
  EXPECT_EQ(activityReportSummary(1, 412), "1 events \u00b7 412 bytes \u00b7 UTF-8");
  // Each newline separates two lines and none is dropped: the four here give five lines, with the
  // blank one kept and an empty one at the end.
  EXPECT_EQ(activityReportLines("Tamberlyn Activity report\nA\n\nB\n"),
            (std::vector<std::string>{"Tamberlyn Activity report", "A", "", "B", ""}));
  // By the same rule, a text without a newline is one line, even when it is empty.
  EXPECT_EQ(activityReportLines(""), std::vector<std::string>{""});
}

} // namespace
} // namespace tamberlyn
