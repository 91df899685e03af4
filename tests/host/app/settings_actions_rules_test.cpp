// The Meeting Apps and Restart & Login pages' rules as tables: which failure text a set-up error
// becomes, what the login-window row shows in each state, the notes under the component rows and
// their tones.
#include "host/app/shell/meeting_apps_rules.h"
#include "host/app/shell/restart_login_rules.h"
#include "host/core/host_controller.h"

#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

// Checks the order in which loginAccessSetupError tests its patterns, since one text can match
// several. "Cancelled: wrong password" holds both a cancel and a password and must give the
// cancelled text, so the cancel test has to come before the password test. Swapping them would
// tell a user who backed out that the password was wrong.
TEST(LoginAccessSetupErrorTest, TheHelperFirstThenCancelThenPasswordElseTheTextItself) {
  const std::string unreachable(loginAccessUnreachableText);
  const std::string cancelled(loginAccessCancelledText);
  const std::string password(loginAccessPasswordText);
  struct Case {
    std::string text;
    std::string expected;
  };
  // An unreachable helper is also recognised by "didn't answer" and "NOT RESPONDING", without the
  // word helper in the text. A text that matches nothing comes back unchanged, and an empty one
  // stays empty instead of gaining a generic failure.
  for (const auto& c : std::vector<Case>{
           {"The HELPER didn't answer.", unreachable},
           // The helper wins over a cancel or a password in the same text, in any case.
           {"Helper: the installer was cancelled", unreachable},
           {"password refused by the helper", unreachable},
           {"The component didn't answer", unreachable},
           {"Service NOT RESPONDING", unreachable},
           {"The installer was cancelled.", cancelled},
           {"Cancelled: wrong password", cancelled},
           {"Wrong PASSWORD", password},
           {"rm: cannot remove '/etc/x': Permission denied",
            "rm: cannot remove '/etc/x': Permission denied"},
           {"", ""},
       })
    EXPECT_EQ(loginAccessSetupError(c.text), c.expected) << c.text;
}

// The facts are weighed in a fixed order. Outside keychain mode the row is needsCompatibleHost
// whatever is installed. Within it, a missing build gives setUp even after a failure, and an
// installed build gives installed unless a failure message turns it into needsAttention.
TEST(SettingsRestartLoginRulesTest, TheLoginRowFollowsTrustModeInstallationAndMessage) {
  using Trailing = RestartLoginView::Trailing;
  using Message = RestartLoginView::Message;
  // The one message in this table that counts as success. Over build 2.1 (57) it gives
  // Message::good and leaves the row installed, while "The helper didn't answer." over the same
  // build gives a problem and needsAttention.
  const std::string setUp(HostController::loginAccessSetUpMessage);
  // The view must pass a compatibility note through as it stands, so the same string is both the
  // input and the expected text. A failure message, by contrast, is expected in its reworded form.
  const std::string note = "The installed system component is build 2.0 (50). …";
  struct Case {
    const char* what;
    RestartLoginFacts facts;
    Trailing trailing;
    Message message;
    std::string text;
    bool buttons;
    bool update;
  };
  // Builds the facts by position, where an empty build means nothing is installed and an empty
  // message means there is nothing to report. The last two arguments default to no compatibility
  // note and a matching copy, so a row spells them out only when it is about them. The disk
  // encryption flag is not set here; the next test covers it.
  auto facts = [](bool keychain, std::optional<std::string> build,
                  std::optional<std::string> message, std::optional<std::string> problem = {},
                  bool differs = false) {
    RestartLoginFacts f;
    f.keychainMode = keychain;
    f.loginAccessBuild = std::move(build);
    f.loginAccessMessage = std::move(message);
    f.compatibilityNote = std::move(problem);
    f.loginAccessCopyDiffers = differs;
    return f;
  };
  // The update flag needs keychain mode, an installed build and a differing copy together. The
  // second and third rows differ only in the last of these and so only in their final flag, while
  // the last row has a differing copy but no update because keychain mode is off.
  for (const auto& c : std::vector<Case>{
           {"not set up", facts(true, {}, {}), Trailing::setUp, Message::none, "", false, false},
           {"set up, the same copy", facts(true, "2.1 (57)", {}), Trailing::installed,
            Message::none, "", true, false},
           {"set up, another copy", facts(true, "2.1 (57)", {}, {}, true), Trailing::installed,
            Message::none, "", true, true},
           {"just set up: never a problem", facts(true, "2.1 (57)", setUp), Trailing::installed,
            Message::good, setUp, true, false},
           {"a failed update", facts(true, "2.1 (57)", "The helper didn't answer."),
            Trailing::needsAttention, Message::problem, std::string(loginAccessUnreachableText),
            true, false},
           {"a failed set-up with nothing installed", facts(true, {}, "Wrong password"),
            Trailing::setUp, Message::problem, std::string(loginAccessPasswordText), false, false},
           {"another build, nothing installed", facts(false, {}, {}, "Login-window access needs…"),
            Trailing::needsCompatibleHost, Message::problem, "Login-window access needs…", false,
            false},
           // The compatibility note wins over a message, and no buttons show outside keychain mode.
           {"another build, a copy installed", facts(false, "2.0 (50)", setUp, note, true),
            Trailing::needsCompatibleHost, Message::problem, note, false, false},
       }) {
    const auto view = restartLoginView(c.facts);
    EXPECT_EQ(view.trailing, c.trailing) << c.what;
    EXPECT_EQ(view.message, c.message) << c.what;
    EXPECT_EQ(view.messageText, c.text) << c.what;
    // A problem keeps the text as received for its hover help.
    EXPECT_EQ(view.messageHelp,
              c.message == Message::problem
                  ? c.facts.compatibilityNote.value_or(c.facts.loginAccessMessage.value_or(""))
                  : "")
        << c.what;
    // False here does not mean that nothing is offered: the row that is not set up expects false
    // as well, and its offer to set up is carried by the trailing value.
    EXPECT_EQ(view.showsButtons, c.buttons) << c.what;
    EXPECT_EQ(view.showsUpdate, c.update) << c.what;
  }
}

// One facts object is reused and a single flag changed between calls, so a difference between the
// two views can come only from that flag. No build or message is set, which shows that the detail
// texts do not depend on an installation.
TEST(SettingsRestartLoginRulesTest, FileVaultChangesBothDetailsOnlyInKeychainMode) {
  RestartLoginFacts facts;
  facts.keychainMode = true;
  const auto off = restartLoginView(facts);
  facts.fileVaultOn = true;
  const auto on = restartLoginView(facts);
  EXPECT_EQ(off.restartDetail,
            "Your devices can restart this computer, and reconnect when it's back.");
  EXPECT_EQ(on.restartDetail, "Your devices can restart this computer. With an encrypted disk, it "
                              "then waits for its password.");
  EXPECT_EQ(off.loginAccessDetail,
            "Your devices can reach this computer at the login window and after switching users. "
            "Asks for an administrator password to set up.");
  // Only the phrase that encryption adds is looked for, so the rest of this sentence can be
  // reworded without touching the test.
  EXPECT_NE(on.loginAccessDetail.find("restart it with an encrypted disk"), std::string::npos);
  facts.keychainMode = false;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // Disk encryption is still on from above, which shows that leaving keychain mode takes
  // precedence over it.
  EXPECT_EQ(restartLoginView(facts).loginAccessDetail.rfind("A separate system component", 0), 0u);
}

// The tone is read from the wording alone, in any letter case, and falls back to info. "ALREADY
// there" is good because it contains "ready". No message becomes bad here: that tone comes from
// the failure flag of the message's source, checked in the next test.
TEST(MeetingAppsRulesTest, AMessageIsGoodWhenItSaysReadyOrInstalled) {
  struct Case {
    std::string message;
    MeetingAppsTone tone;
  };
  for (const auto& c : std::vector<Case>{
           {std::string(HostController::microphoneReadyText), MeetingAppsTone::good},
           {std::string(HostController::cameraInstalledNote), MeetingAppsTone::good},
           {"ALREADY there", MeetingAppsTone::good},
           {"Tamberlyn Camera is INSTALLED.", MeetingAppsTone::good},
           // "installed" without its full stop is not news of an install.
           {std::string(HostController::microphoneNotLoadedText), MeetingAppsTone::info},
           {std::string(HostController::installingMicrophoneText), MeetingAppsTone::info},
           {std::string(HostController::microphoneRemovedText), MeetingAppsTone::info},
       })
    EXPECT_EQ(deviceMessageTone(c.message), c.tone) << c.message;
}

// The expected order under the camera is the signed-host note, the pending note, the message, then
// the problem. The vectors are compared whole, so an extra, missing or reordered note fails the
// row.
TEST(MeetingAppsRulesTest, NotesStandUnderTheirRowInOrderAndFailuresInTheErrorTone) {
  using Tone = MeetingAppsTone;
  using Row = MeetingAppsRow;
  using Pending = CameraExtensionPending;
  using Subject = DeviceMessageSubject;
  // This note and the next two leave out the row and take its default, while a note for the
  // microphone has to name its own.
  const MeetingAppsNote signedHost{Tone::info,
                                   std::string(HostController::cameraNeedsSignedHostText)};
  const MeetingAppsNote removal{Tone::attention, std::string(cameraRemovalAfterRestartNote)};
  const MeetingAppsNote approval{Tone::attention, std::string(cameraAwaitingApprovalNote)};
  const std::string installing(HostController::installingCameraText);
  const MeetingAppsNote message{Tone::info, installing};
  const std::string failure = "The camera service couldn't be started.";
  const std::string problem = "The camera service stopped after an error.";
  const std::string ready(HostController::microphoneReadyText);
  // The second member says whether the message reports a failure. With true the note is bad
  // whatever its words; with false the wording sets the tone, so the installing text is info and
  // the ready text is good.
  const DeviceMessageSource camera{Subject::camera, false};
  const DeviceMessageSource cameraFailed{Subject::camera, true};
  const DeviceMessageSource microphone{Subject::microphone, false};
  const DeviceMessageSource microphoneFailed{Subject::microphone, true};
  // Marked as a failure on purpose: the subject has to rule the message out before the failure
  // flag could turn it into an error note.
  const DeviceMessageSource login{Subject::openAtLogin, true};
  struct Case {
    const char* what;
    MeetingAppsFacts facts;
    std::vector<MeetingAppsNote> notes;
  };
  // The facts are filled by position. A false first flag adds the signed-host note; a true second
  // flag means the camera is installed and drops both the pending note and the problem. Repeats
  // are found by text: when failure and problem are equal only the bad note stays, and a failure
  // that repeats the signed-host text leaves only the info note.
  for (const auto& c : std::vector<Case>{
           {"nothing to say", {true, false, Pending::none, {}, camera, {}}, {}},
           {"may not install the camera",
            {false, false, Pending::none, {}, camera, {}},
            {signedHost}},
           {"awaiting approval",
            {true, false, Pending::awaitingApproval, {}, camera, {}},
            {approval}},
           {"the camera's message stands in for the approval",
            {true, false, Pending::awaitingApproval, installing, camera, {}},
            {message}},
           {"a microphone message leaves the approval and stands under its own row",
            {true, false, Pending::awaitingApproval, ready, microphone, {}},
            {approval, {Tone::good, ready, Row::microphone}}},
           {"a pending removal shows regardless",
            {false, false, Pending::removalAfterRestart, installing, camera, {}},
            {signedHost, removal, message}},
           {"an installed camera has no pending note",
            {true, true, Pending::awaitingApproval, {}, camera, {}},
            {}},
           {"a failed camera install is an error under the camera",
            {true, false, Pending::none, failure, cameraFailed, {}},
            {{Tone::bad, failure, Row::camera}}},
           {"a failed microphone install is an error under the microphone",
            {true, false, Pending::none, failure, microphoneFailed, {}},
            {{Tone::bad, failure, Row::microphone}}},
           {"the camera's problem stands under it, after the failure that told of it",
            {true, false, Pending::none, failure, cameraFailed, problem},
            {{Tone::bad, failure, Row::camera}, {Tone::attention, problem, Row::camera}}},
           {"the problem is said once when the failure says the same",
            {true, false, Pending::none, problem, cameraFailed, problem},
            {{Tone::bad, problem, Row::camera}}},
           {"an installed camera has no problem to show",
            {true, true, Pending::none, {}, camera, problem},
            {}},
           {"the signed-host message is not said twice",
            {false,
             false,
             Pending::none,
             std::string(HostController::cameraNeedsSignedHostText),
             cameraFailed,
             {}},
            {signedHost}},
           {"opening at login is not this page's",
            {true, false, Pending::none, failure, login, {}},
            {}},
       })
    EXPECT_EQ(meetingAppsNotes(c.facts), c.notes) << c.what;
}

// Whether the component is installed is decided first. A problem counts only when it is not, so
// installed with a problem still reads "Installed", and an outdated copy is reported only for an
// installed component.
TEST(MeetingAppsRulesTest, ARowReadsInstalledUpdateAvailableNeedsAttentionOrNotInstalled) {
  struct Case {
    bool installed, outdated, problem;
    ComponentRowStatus status;
  };
  // Each expected status pairs the kind that styles the label with the label itself. "attention"
  // serves two different labels, so checking the kind alone would not tell an available update
  // from a problem.
  for (const auto& c : std::vector<Case>{{true, false, false, {"good", "Installed"}},
                                         {true, true, false, {"attention", "Update available"}},
                                         {true, false, true, {"good", "Installed"}},
                                         {false, false, true, {"attention", "Needs attention"}},
                                         {false, false, false, {"off", "Not installed"}}})
    EXPECT_EQ(componentRowStatus(c.installed, c.outdated, c.problem), c.status)
        << c.installed << c.outdated << c.problem;
}

} // namespace
} // namespace tamberlyn
