#pragma once
// The rules of the small cards the main window, the tray panel and the settings share: the
// permissions card (its title, its rows' buttons, its repair block) and one incoming medium's
// status line. Pure: the QML blocks lay out what these answer.
#include "host/app/shell/desktop_access.h"
#include "host/core/host_controller.h"
#include "kit/runtime/clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn::Cards {

// --- The permissions card ---

// The repair case: a desktop that keeps grants, asked on an earlier launch and still a permission
// missing. Where nothing is granted per app there is no stale entry to clear.
bool repairCase(const DesktopAccess& access, bool askedOnEarlierLaunch, bool screenRecordingAllowed,
                bool accessibilityAllowed);

struct CardTitle {
  std::string title;
  std::string subtitle;
};
// On a desktop that cannot share, what to do about it; else asking, or the repair.
CardTitle permissionsTitle(const DesktopAccess& access, bool repair);

enum class RowButton { none, manage, allow };
// At most one button: "Manage" for a granted permission where management shows, "Allow" for a
// missing one where asking is offered.
RowButton rowButton(bool allowed, bool showsAllow, bool showsManage);

struct RepairBlock {
  enum class Kind { none, fixButton, working, askedAgain, failed };
  Kind kind = Kind::none;
  // The status label (working) or the note's text (askedAgain, failed).
  std::string text;
  // "Reopen Tamberlyn Host" leads in askedAgain (beside "Try again") and follows in failed.
  bool reopenPrimary = false;
};
RepairBlock repairBlock(bool repair, const HostController::AccessFix& fix);

// --- One medium of the session card ---

struct MediaLine {
  std::string_view kind; // TambStatus kind: "good", "attention", "off"
  std::string_view value;
};
// Live while the last piece is strictly younger than the preview's live window; otherwise "No
// signal" when the device says it sends the medium, else "Off".
MediaLine mediaLine(bool wanted, std::optional<Duration> lastData, Duration now);

} // namespace tamberlyn::Cards
