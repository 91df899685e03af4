// What the installer reads of the installed components: the microphone's driver revision against
// the app's, and the camera extension's records.
#include "host/components/camera_loopback_install.h"
#include "host/components/component_records.h"
#include "host/core/bundle_info.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

struct RevisionCase {
  const char* name;
  // The driver's Info.json; nothing: no file.
  std::optional<std::string> info;
  // Nothing means no usable revision, which is not the same as revision 1.
  std::optional<std::int64_t> revision;
};

// A missing key, or a value that is neither an integer nor a string, counts as revision 1: so do
// `true` and 2.5. A string has to be a whole number from end to end, so "7a" and " 7" give
// nothing. 18446744073709551615 is above the largest signed 64-bit value, 9223372036854775807, and
// gives nothing rather than a wrapped number.
TEST(ComponentRevision, ReadFromTheDriversDescription) {
  const RevisionCase cases[] = {
      {"integer", R"({"TamberlynDriverRevision": 7})", 7},
      {"string", R"({"TamberlynDriverRevision": "7"})", 7},
      {"plusSign", R"({"TamberlynDriverRevision": "+7"})", 7},
      {"negative", R"({"TamberlynDriverRevision": "-2"})", -2},
      {"emptyString", R"({"TamberlynDriverRevision": ""})", std::nullopt},
      {"trailingLetter", R"({"TamberlynDriverRevision": "7a"})", std::nullopt},
      {"spaces", R"({"TamberlynDriverRevision": " 7"})", std::nullopt},
      {"keyMissing", R"({"CFBundleVersion": "3"})", 1},
      {"otherType", R"({"TamberlynDriverRevision": true})", 1},
      {"fraction", R"({"TamberlynDriverRevision": 2.5})", 1},
      {"tooLarge", R"({"TamberlynDriverRevision": 18446744073709551615})", std::nullopt},
      {"notAnObject", R"([7])", std::nullopt},
      {"damaged", R"({"TamberlynDriverRevision": 7)", std::nullopt},
      {"noFile", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    if (c.info)
      std::ofstream(folder.path() / "Info.json") << *c.info;
    const auto info = readBundleInfo(folder.path());
    // No readable description and a description without a usable revision both end as nothing
    // here; the table does not tell them apart.
    EXPECT_EQ(info ? info->driverRevision : std::nullopt, c.revision) << c.name;
  }
}

// The installed revision comes first, the app's second. Both have to be known: when either is
// missing, the answer is "not outdated".
TEST(ComponentRevision, OnlyALowerInstalledRevisionIsOutdated) {
  using Components::microphoneOutdated;
  EXPECT_TRUE(microphoneOutdated(1, 2));  // an installed copy without the key is revision 1
  EXPECT_FALSE(microphoneOutdated(2, 2)); // equal
  EXPECT_FALSE(microphoneOutdated(3, 2)); // installed is newer
  EXPECT_FALSE(microphoneOutdated(std::nullopt, 2));
  EXPECT_FALSE(microphoneOutdated(1, std::nullopt));
}

// Also spelled out in the raw JSON of mistypedEntriesSkipped, so the two have to change together.
// Otherwise those entries would be skipped for their team and not for their mistyped field.
constexpr std::string_view team = "Q7KWZ3RX5N";

// Puts the values in without escaping, so they must not contain quotes or backslashes.
std::string entry(std::string_view identifier, std::string_view teamID, std::string_view state) {
  return R"({"identifier": ")" + std::string(identifier) + R"(", "teamID": ")" +
         std::string(teamID) + R"(", "state": ")" + std::string(state) + R"("})";
}

// Identifier and team both match, so the state alone decides what such an entry does.
std::string camera(std::string_view state) {
  return entry(Components::cameraExtensionIdentifier, team, state);
}

// The separator goes before each entry but the first; an empty list gives a valid document with an
// empty array.
std::string records(const std::vector<std::string>& entries) {
  std::string text = R"({"extensions": [)";
  for (std::size_t i = 0; i < entries.size(); ++i)
    text += (i ? ", " : "") + entries[i];
  return text + "]}";
}

// The two answers are separate: in removalWins the camera is still enabled while its removal is
// pending. An enabled entry hides a waiting one even when the waiting one comes first, so the
// order of the records does not decide. Entries of another team or extension count for neither
// answer.
TEST(ComponentRecords, PendingAndEnabledFollowTheCameraEntriesOfThisTeam) {
  using P = CameraExtensionPending;
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
    P pending;
  } cases[] = {
      {"enabled", records({camera("activated_enabled")}), true, P::none},
      {"removalWins",
       records({camera("activated_enabled"), camera("terminated_waiting_to_uninstall_on_reboot")}),
       true, P::removalAfterRestart},
      {"awaiting", records({camera("activated_waiting_for_user")}), false, P::awaitingApproval},
      {"enabledBeatsAwaiting",
       records({camera("activated_waiting_for_user"), camera("activated_enabled")}), true, P::none},
      {"otherTeamIgnored",
       records({entry(Components::cameraExtensionIdentifier, "OTHERTEAM1",
                      "activated_waiting_for_user")}),
       false, P::none},
      {"otherExtensionIgnored", records({entry("com.example.other", team, "activated_enabled")}),
       false, P::none},
      {"mistypedEntriesSkipped",
       R"({"extensions": [7, {"identifier": 1, "teamID": "Q7KWZ3RX5N", "state": "activated_enabled"},
           {"identifier": "com.vellacourt.tamberlyn.host.camera", "teamID": "Q7KWZ3RX5N", "state": 3},
           )" +
           camera("activated_waiting_for_user") + "]}",
       false, P::awaitingApproval},
      {"unknownState", records({camera("activated_disabled")}), false, P::none},
      {"notAnObject", "[]", false, P::none},
      {"extensionsMissing", R"({"other": []})", false, P::none},
      {"extensionsMistyped", R"({"extensions": {}})", false, P::none},
      {"damaged", records({camera("activated_enabled")}).substr(10), false, P::none},
      {"empty", "", false, P::none},
  };
  for (const auto& c : cases) {
    // Text that is no object with an `extensions` array gives no records instead of an exception.
    // The damaged case cuts ten characters, so it starts at `ns": [` and is not JSON at all. A
    // mistyped entry drops only itself, and the good one after it still counts.
    const auto parsed = Components::parseExtensionRecords(c.text);
    EXPECT_EQ(Components::cameraExtensionEnabled(parsed, team), c.enabled) << c.name;
    EXPECT_EQ(Components::cameraExtensionPending(parsed, team), c.pending) << c.name;
  }
}

// The second record has no state and no versions. They must come back as absent, not as empty
// strings, for the comparison to hold.
TEST(ComponentRecords, WrittenRecordsReadBack) {
  const std::vector<Components::ExtensionRecord> written{
      {std::string(Components::cameraExtensionIdentifier), std::string(team),
       std::string(Components::stateEnabled), "34", "1.2"},
      {"com.example.other", "X", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(Components::parseExtensionRecords(Components::encodeExtensionRecords(written)),
            written);
}

// The second argument says whether the camera is visible, the third whether this is the
// login-window agent. The third outranks the others: with it set, both kinds of pending state are
// hidden.
TEST(ComponentRecords, PublishedPendingState) {
  using P = CameraExtensionPending;
  using Components::publishedCameraPending;
  // A visible camera wins over a stale approval entry, not over a removal.
  EXPECT_EQ(publishedCameraPending(P::awaitingApproval, true, false), P::none);
  // With no camera in sight the approval entry is not stale, so it is shown.
  EXPECT_EQ(publishedCameraPending(P::awaitingApproval, false, false), P::awaitingApproval);
  EXPECT_EQ(publishedCameraPending(P::removalAfterRestart, true, false), P::removalAfterRestart);
  // The login-window agent never shows one.
  EXPECT_EQ(publishedCameraPending(P::removalAfterRestart, false, true), P::none);
  EXPECT_EQ(publishedCameraPending(P::awaitingApproval, false, true), P::none);
}

// Ready takes a running unit, a ready kernel side and a writer, with or without records. Records
// matter when the unit is inactive: without them the action is `install`, with them `repair`. When
// several things are wrong one note is chosen: a failed unit is named before a device that is not
// loaded, and a missing module before a stopped service.
TEST(ComponentRecords, TheCameraStatusFollowsTheSystemNotTheRecords) {
  using U = Components::CameraUnitState;
  using K = Components::CameraKernelSide;
  using A = Components::CameraAction;
  struct Case {
    bool records;
    U unit;
    K kernel;
    bool writer;
    bool ready;
    A action;
    // Nothing means no note is shown. A camera never set up gets none for a module that is merely
    // not loaded, but does get one for a module that is not installed.
    std::optional<std::string_view> note;
  };
  const auto missing = CameraLoopbackInstall::moduleMissingText;
  const std::vector<Case> cases{
      // Never set up.
      {false, U::inactive, K::notLoaded, false, false, A::install, std::nullopt},
      {false, U::inactive, K::notInstalled, false, false, A::install, missing},
      // Records say installed; the system decides.
      {true, U::active, K::ready, true, true, A::none, std::nullopt},
      {true, U::active, K::ready, false, false, A::repair, Components::cameraNotWritingNote},
      {true, U::active, K::notLoaded, false, false, A::repair, Components::cameraDeviceMissingNote},
      {true, U::active, K::notInstalled, false, false, A::repair, missing},
      {true, U::inactive, K::ready, false, false, A::repair, Components::cameraServiceStoppedNote},
      {true, U::inactive, K::notInstalled, false, false, A::repair, missing},
      {true, U::failed, K::ready, false, false, A::repair, Components::cameraServiceFailedNote},
      {true, U::failed, K::notLoaded, false, false, A::repair, Components::cameraServiceFailedNote},
      // Records lost, yet everything runs: it is ready.
      {false, U::active, K::ready, true, true, A::none, std::nullopt},
      {false, U::failed, K::ready, false, false, A::repair, Components::cameraServiceFailedNote},
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failure prints their inputs. The casts are needed because
    // scoped enums have no stream output of their own.
    SCOPED_TRACE(::testing::Message()
                 << "records " << c.records << " unit " << static_cast<int>(c.unit) << " kernel "
                 << static_cast<int>(c.kernel) << " writer " << c.writer);
    const auto status = Components::cameraComponentStatus({c.records, c.unit, c.kernel, c.writer});
    EXPECT_EQ(status.ready, c.ready);
    EXPECT_EQ(status.action, c.action);
    // The table holds views and the status holds a string, so the expected text is copied into a
    // string first; an absent note stays absent and does not become "".
    EXPECT_EQ(status.note, c.note ? std::optional<std::string>(*c.note) : std::nullopt);
  }
}

} // namespace
} // namespace tamberlyn
