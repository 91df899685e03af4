/*
 * Turns a journal event into the fixed wording of one Activity row, and a journal failure into one
 * sentence. The constructor visits the event's variant and fills the row's fields in the branch
 * for the alternative it holds, taking titles and details from the small lookup functions above
 * it. Those functions return views of string literals, which stay valid for the whole run, and the
 * constructor copies them into its own strings. The failure sentences form a separate path that
 * shares no state with the rows.
 */
#include "host/activity/activity_event_text.h"

#include <type_traits>

namespace tamberlyn {

namespace {

using Event = DiagnosticEvent;

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// added later without a title. The return after it covers a value outside the enumerators; the
// other lookups here follow the same pattern.
std::string_view connectionTitle(Event::ConnectionState state) {
  switch (state) {
  case Event::ConnectionState::connecting:
    return "Connecting";
  case Event::ConnectionState::ready:
    return "Connection ready";
  case Event::ConnectionState::retrying:
    return "Reconnecting";
  case Event::ConnectionState::ended:
    return "Connection ended";
  }
  return "Connection";
}

std::string_view pairingTitle(Event::PairingState state) {
  switch (state) {
  case Event::PairingState::opened:
    return "Pairing opened";
  case Event::PairingState::saved:
    return "Pairing saved";
  case Event::PairingState::refused:
    return "Pairing refused";
  case Event::PairingState::expired:
    return "Pairing code expired";
  case Event::PairingState::revoked:
    return "Pairing removed";
  }
  return "Pairing";
}

// Names only what the permission is for; whether it was granted goes into the detail, through
// permissionDetail.
std::string_view permissionTitle(Event::Permission permission) {
  switch (permission) {
  case Event::Permission::screen:
    return "Screen recording";
  case Event::Permission::control:
    return "Remote control";
  case Event::Permission::camera:
    return "Camera access";
  case Event::Permission::microphone:
    return "Microphone access";
  case Event::Permission::localNetwork:
    return "Local network access";
  }
  return "Permission";
}

// An undecided permission and a value outside the enumerators read the same, so neither is shown
// as a grant or a refusal.
std::string_view permissionDetail(Event::PermissionState state) {
  switch (state) {
  case Event::PermissionState::allowed:
    return "Allowed";
  case Event::PermissionState::denied:
    return "Not allowed";
  case Event::PermissionState::restricted:
    return "Restricted";
  case Event::PermissionState::unknown:
    return "Not determined";
  }
  return "Not determined";
}

// An undecided permission is not a problem: only denied and restricted mark the row.
bool permissionProblem(Event::PermissionState state) {
  return state == Event::PermissionState::denied || state == Event::PermissionState::restricted;
}

std::string_view mediaTitle(Event::MediaComponent component) {
  switch (component) {
  case Event::MediaComponent::screen:
    return "Screen";
  case Event::MediaComponent::camera:
    return "Camera";
  case Event::MediaComponent::microphone:
    return "Microphone";
  case Event::MediaComponent::audioOutput:
    return "Sound playback";
  }
  return "Media";
}

// A value outside the enumerators reads as "Stopped", so it never claims that media is running.
std::string_view mediaDetail(Event::MediaState state) {
  switch (state) {
  case Event::MediaState::starting:
    return "Starting";
  case Event::MediaState::running:
    return "Running";
  case Event::MediaState::stopped:
    return "Stopped";
  }
  return "Stopped";
}

// Journal failures share their title with the fallback, so that title alone does not prove the
// component was the journal.
std::string_view failureTitle(Event::Component component) {
  switch (component) {
  case Event::Component::connection:
    return "Connection needs attention";
  case Event::Component::screen:
    return "Screen needs attention";
  case Event::Component::camera:
    return "Camera needs attention";
  case Event::Component::microphone:
    return "Microphone needs attention";
  case Event::Component::audioOutput:
    return "Sound playback needs attention";
  case Event::Component::trustStore:
    return "Pairing storage needs attention";
  case Event::Component::journal:
    return "Activity needs attention";
  }
  return "Activity needs attention";
}

} // namespace

ActivityEventText::ActivityEventText(const DiagnosticEvent& event) {
  // A branch sets only what differs from the defaults: detail stays absent and problem stays false
  // unless assigned.
  std::visit(
      [this](const auto& value) {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, Event::ConnectionEvent>) {
          category = "Connection";
          title = connectionTitle(value.state);
          symbol = "link";
        } else if constexpr (std::is_same_v<Case, Event::PairingEvent>) {
          category = "Pairing";
          title = pairingTitle(value.state);
          symbol = "qrcode";
          // Only a refusal marks the row; an expired code or a removed pairing is shown as an
          // ordinary event.
          problem = value.state == Event::PairingState::refused;
        } else if constexpr (std::is_same_v<Case, Event::PermissionEvent>) {
          category = "Permission";
          // A denied camera permission, for example, becomes "Camera access" with the detail "Not
          // allowed", marked as a problem.
          title = permissionTitle(value.permission);
          detail = std::string(permissionDetail(value.state));
          symbol = "lock.shield";
          problem = permissionProblem(value.state);
        } else if constexpr (std::is_same_v<Case, Event::MediaEvent>) {
          category = "Media";
          title = mediaTitle(value.component);
          detail = std::string(mediaDetail(value.state));
          symbol = "waveform";
        } else {
          // The last branch accepts failures only, so a new event alternative stops the build here
          // instead of being shown as a failure.
          static_assert(std::is_same_v<Case, Event::FailureEvent>);
          category = "Problem";
          title = failureTitle(value.component);
          // U+00B7 MIDDLE DOT between spaces.
          detail = "Stage: " + std::string(rawValue(value.stage)) +
                   " \u00b7 Code: " + std::string(rawValue(value.failure));
          symbol = "exclamationmark.triangle";
          // Set for every failure, whatever its component, stage or code.
          problem = true;
        }
      },
      event.value());
}

// Returns a sentence for any value, never an empty view. Where the user can act, the sentence says
// how (try again, check the date, clear the journal); several others only say that Activity is
// paused.
std::string_view activityFailureMessage(DiagnosticJournalFailure failure) {
  switch (failure) {
  case DiagnosticJournalFailure::unsupportedBuild:
    return "This version can't access protected Activity storage. A compatible signed version of "
           "Tamberlyn is needed to enable Activity. A copy you built yourself works once you sign "
           "it, as \"Self-built copies\" in the README shows.";
  case DiagnosticJournalFailure::keyUnavailable:
    return "The protected journal key isn't available. Activity is paused.";
  case DiagnosticJournalFailure::corruptKey:
    return "The protected journal key couldn't be verified. Activity is paused.";
  case DiagnosticJournalFailure::storageUnavailable:
    return "Activity couldn't be saved. Check available storage, then try again.";
  case DiagnosticJournalFailure::unsafeStorage:
    return "The journal folder failed its safety checks. Activity is paused.";
  case DiagnosticJournalFailure::busy:
    return "Activity is busy. Try again shortly.";
  case DiagnosticJournalFailure::corruptData:
    return "The journal couldn't be verified. You can clear it and start again.";
  case DiagnosticJournalFailure::invalidTime:
    return "Check this device's date and time, then try Activity again.";
  case DiagnosticJournalFailure::oversized:
    return "The journal exceeded its storage limit. Activity is paused.";
  case DiagnosticJournalFailure::invalidated:
    return "Activity changed. Refresh to view current events.";
  }
  // A value outside the enumerators gets the same sentence as storageUnavailable.
  return "Activity couldn't be saved. Check available storage, then try again.";
}

} // namespace tamberlyn
