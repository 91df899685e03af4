/*
 * Reads and writes the system extension records as JSON, and derives from them what to show about
 * the camera. Parsing yields either a list or nothing at all; the camera queries then narrow that
 * list to the states recorded for one team's camera extension and test these in a fixed priority.
 * The final status combines the records with the state of the kernel module, the service and the
 * writer. Nothing here keeps state, so every answer depends on its arguments alone.
 */
#include "host/components/component_records.h"

#include "host/components/camera_loopback_install.h"
#include "kit/protocol/json.h"

#include <algorithm>

namespace tamberlyn::Components {

namespace {

// The records are two levels deep; anything deeper is damage.
constexpr std::size_t recordsDepth = 8;

// A member of the wrong type is treated like a missing one, so the caller decides whether it is
// required.
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_string())
    return std::nullopt;
  return member->get_ref<const std::string&>();
}

// One extension can have several records, for instance an enabled version beside one awaiting
// removal, so all states are gathered. Records of another team or without a state do not count.
std::vector<std::string> cameraStates(const std::vector<ExtensionRecord>& records,
                                      std::string_view team) {
  std::vector<std::string> states;
  for (const auto& record : records)
    if (record.identifier == cameraExtensionIdentifier && record.teamID == team && record.state)
      states.push_back(*record.state);
  return states;
}

bool contains(const std::vector<std::string>& states, std::string_view state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

} // namespace

bool microphoneOutdated(std::optional<std::int64_t> installed,
                        std::optional<std::int64_t> bundled) {
  // An unknown version on either side never counts as outdated. Installed 3 with bundled 4 is
  // outdated; 4 with 4, or 5 with 4, is not.
  return installed && bundled && *installed < *bundled;
}

// Damage to the whole (too large, not JSON, no extensions array) gives nullopt, while a damaged
// entry is only left out. An empty list is therefore a valid answer and differs from unreadable
// records.
std::optional<std::vector<ExtensionRecord>> parseExtensionRecords(std::string_view text) {
  if (text.size() > maximumRecordsSize)
    return std::nullopt;
  try {
    const Json root = parseJson(
        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), recordsDepth);
    if (!root.is_object())
      return std::nullopt;
    const Json* list = findMember(root, "extensions");
    if (list == nullptr || !list->is_array())
      return std::nullopt;
    std::vector<ExtensionRecord> records;
    for (const Json& entry : *list) {
      if (!entry.is_object())
        continue;
      auto identifier = stringMember(entry, "identifier");
      auto team = stringMember(entry, "teamID");
      // Without both keys a record cannot be matched to an extension and team. The other three
      // members are optional and stay empty when absent.
      if (!identifier || !team)
        continue;
      records.push_back({std::move(*identifier), std::move(*team), stringMember(entry, "state"),
                         stringMember(entry, "bundleVersion"),
                         stringMember(entry, "bundleShortVersion")});
    }
    return records;
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

std::string encodeExtensionRecords(const std::vector<ExtensionRecord>& records) {
  Json list = Json::array();
  for (const auto& record : records) {
    Json entry = Json::object();
    entry["identifier"] = record.identifier;
    entry["teamID"] = record.teamID;
    // Absent values are left out rather than written as null or empty text, so parsing the result
    // gives empty optionals again.
    if (record.state)
      entry["state"] = *record.state;
    if (record.bundleVersion)
      entry["bundleVersion"] = *record.bundleVersion;
    if (record.bundleShortVersion)
      entry["bundleShortVersion"] = *record.bundleShortVersion;
    list.push_back(std::move(entry));
  }
  Json root = Json::object();
  root["extensions"] = std::move(list);
  const Bytes bytes = writeJson(root);
  return std::string(bytes.begin(), bytes.end());
}

bool cameraExtensionEnabled(const std::optional<std::vector<ExtensionRecord>>& records,
                            std::string_view team) {
  return records && contains(cameraStates(*records, team), stateEnabled);
}

CameraExtensionPending
cameraExtensionPending(const std::optional<std::vector<ExtensionRecord>>& records,
                       std::string_view team) {
  if (!records)
    return CameraExtensionPending::none;
  const auto states = cameraStates(*records, team);
  // The order settles mixed records. Enabled together with removal on reboot reports the removal,
  // since the restart is still due; enabled together with waiting for the user reports nothing,
  // since one version already works.
  if (contains(states, stateRemovalOnReboot))
    return CameraExtensionPending::removalAfterRestart;
  if (contains(states, stateEnabled))
    return CameraExtensionPending::none;
  if (contains(states, stateWaitingForUser))
    return CameraExtensionPending::awaitingApproval;
  return CameraExtensionPending::none;
}

CameraExtensionPending publishedCameraPending(CameraExtensionPending recorded, bool cameraInstalled,
                                              bool loginWindowAgent) {
  if (loginWindowAgent)
    return CameraExtensionPending::none;
  // An installed camera makes the approval notice moot, but a removal that waits for a restart is
  // still passed on.
  if (recorded == CameraExtensionPending::awaitingApproval && cameraInstalled)
    return CameraExtensionPending::none;
  return recorded;
}

// The checks run from the foundation upwards and the first failing one names the problem: with the
// module not installed and the service failed, the note is about the module, because repairing the
// service first would not help.
CameraComponentStatus cameraComponentStatus(const CameraSystemState& state) {
  const auto repair = [](std::string_view note) {
    return CameraComponentStatus{false, CameraAction::repair, std::string(note)};
  };
  if (state.kernel == CameraKernelSide::notInstalled)
    return {false, state.recordsEnabled ? CameraAction::repair : CameraAction::install,
            std::string(CameraLoopbackInstall::moduleMissingText)};
  if (state.unit == CameraUnitState::failed)
    return repair(cameraServiceFailedNote);
  // A stopped service is a fault only if the records say the camera is enabled; otherwise the
  // default status is returned, without a note about the service.
  if (state.unit == CameraUnitState::inactive)
    return state.recordsEnabled ? repair(cameraServiceStoppedNote) : CameraComponentStatus{};
  if (state.kernel == CameraKernelSide::notLoaded)
    return repair(cameraDeviceMissingNote);
  if (!state.writerOpen)
    return repair(cameraNotWritingNote);
  // Reached only when every check above has passed, so this is the one place that reports the
  // camera as working.
  return {true, CameraAction::none, std::nullopt};
}

} // namespace tamberlyn::Components
