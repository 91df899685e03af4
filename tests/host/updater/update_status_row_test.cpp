// The About page's update row for every state of the updater.
#include "host/updater/update_status_row.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Row = UpdateStatusRow;
using Tone = Row::Tone;

// Builds the expected row for the states shown as text. Fields it doesn't set, such as the content
// kind, keep their defaults, so the restart button's row is put together separately in the test.
Row text(std::string caption, Tone tone = Tone::tertiary, bool link = false,
         std::optional<std::string> help = std::nullopt) {
  Row row;
  row.text = std::move(caption);
  row.tone = tone;
  row.showsCheckLink = link;
  row.help = std::move(help);
  return row;
}

TEST(UpdaterStatusRow, OneRowPerState) {
  const std::string version = "Version 2.3 (121)";
  struct Case {
    UpdaterState state;
    bool enabled;
    Row expected;
  };
  Row restart;
  restart.content = Row::Content::restartButton;
  restart.text = "Restart to update to 2.4";
  // The check link appears only when the updater is idle or up to date, and for idle the disabled
  // case shows that it goes away. A failure keeps the plain version text and moves its message
  // into the help.
  const std::vector<Case> cases = {
      {UpdaterState::idle(), true, text(version, Tone::tertiary, true)},
      {UpdaterState::idle(), false, text(version)},
      {UpdaterState::upToDate(), true, text(version, Tone::tertiary, true)},
      {UpdaterState::checking(), true, text("Checking for updates\u2026")},
      {UpdaterState::downloading("2.4"), true, text("Downloading 2.4\u2026", Tone::secondary)},
      {UpdaterState::ready("2.4"), true, restart},
      {UpdaterState::installing(), true, text("Updating\u2026", Tone::secondary)},
      {UpdaterState::failed("The download didn't match the published update."), true,
       text(version, Tone::tertiary, false, "The download didn't match the published update.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updateStatusRow(c.state, "2.3", "121", c.enabled), c.expected)
        << static_cast<int>(c.state.kind);
  // Placeholders for an unknown version or build are formatted like real values.
  EXPECT_EQ(updateVersionText("?", "?"), "Version ? (?)");
}

} // namespace
} // namespace tamberlyn
