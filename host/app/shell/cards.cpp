/*
 * Turns permission flags, the state of an access fix and the age of the last media data into the
 * titles, buttons and status words the cards show. The functions keep no state of their own, so
 * the caller has to ask again when an input or the time changes. repairCase gives a yes or no;
 * permissionsTitle and repairBlock take such a verdict as their repair argument.
 */
#include "host/app/shell/cards.h"

#include "kit/media/video_preview_renderer.h"

namespace tamberlyn::Cards {

// One missing permission is enough: screen recording allowed but accessibility not still gives
// true once the first two conditions hold.
bool repairCase(const DesktopAccess& access, bool askedOnEarlierLaunch, bool screenRecordingAllowed,
                bool accessibilityAllowed) {
  return access.keepsGrants() && askedOnEarlierLaunch &&
         !(screenRecordingAllowed && accessibilityAllowed);
}

CardTitle permissionsTitle(const DesktopAccess& access, bool repair) {
  // Tested before repair, so a desktop that cannot share gets its own text even when repair is
  // true.
  if (!access.canShare()) {
    auto text = cannotShareText(access);
    return {std::move(text.title), std::move(text.detail)};
  }
  if (repair)
    return {"This desktop doesn't recognize this copy yet",
            "If Tamberlyn Host already looks switched on in this desktop's settings, that switch "
            "belongs to an earlier copy of the app. Fix access clears it and asks once more."};
  return {"Allow two things",
          "Allow asks this desktop. Turn Tamberlyn Host on where it asks; this card disappears by "
          "itself."};
}

RowButton rowButton(bool allowed, bool showsAllow, bool showsManage) {
  if (allowed)
    return showsManage ? RowButton::manage : RowButton::none;
  return showsAllow ? RowButton::allow : RowButton::none;
}

RepairBlock repairBlock(bool repair, const HostController::AccessFix& fix) {
  using State = HostController::AccessFix::State;
  if (!repair)
    return {};
  switch (fix.state) {
  case State::idle:
    return {RepairBlock::Kind::fixButton, "Fix access", true};
  case State::working:
    return {RepairBlock::Kind::working, "Clearing the old entry…", false};
  case State::askedAgain:
    return {RepairBlock::Kind::askedAgain,
            "Switch Tamberlyn Host on where this desktop just asked. Screen sharing starts "
            "working after Tamberlyn reopens.",
            true};
  case State::failed:
    break;
  }
  // Failed leaves the switch to land here, as would a state the switch doesn't name, so the
  // function returns a block on every path.
  return {RepairBlock::Kind::failed, fix.message, false};
}

MediaLine mediaLine(bool wanted, std::optional<Duration> lastData, Duration now) {
  // Fresh data wins over wanted: a medium no longer wanted reads "Live" until its last piece is
  // liveWindow old. The views returned point at string literals, so they stay valid after the
  // call.
  if (lastData && now - *lastData < CameraPreviewRenderer::liveWindow)
    return {"good", "Live"};
  if (wanted)
    return {"attention", "No signal"};
  return {"off", "Off"};
}

} // namespace tamberlyn::Cards
