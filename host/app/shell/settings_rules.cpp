/*
 * Maps the plain values behind the settings pages to the texts and choices they show, without any
 * state. The display mode travels as a tag: displayModeChoices puts displayModeTag's result into
 * each entry, and displayModeFromTag turns a tag back into a mode, so the two must use the same
 * words. Functions returning a string_view hand out constant texts that live as long as the
 * program, while those that assemble text return strings of their own.
 */
#include "host/app/shell/settings_rules.h"

namespace tamberlyn {

namespace {
constexpr std::string_view noVirtualDisplayDetail =
    "This computer can't make an extra screen, so devices see the main screen.";
constexpr std::string_view separateDetail =
    "The device gets its own screen next to this computer's, like a second monitor.";
constexpr std::string_view mainDetail =
    "Devices show this computer's screen as it is, so a shared screen keeps its size. On a device, "
    "Fill Screen makes this computer take its shape until you turn it off. Without a monitor, the "
    "computer gets a screen of its own.";
constexpr std::string_view mainModeTitle = "This computer's own screen";
constexpr std::string_view separateModeTitle = "Separate screen for the device";
constexpr std::string_view connectedNow = "Connected now";
constexpr std::string_view pairedPrefix = "Paired ";
constexpr std::string_view detailSeparator = " · ";
constexpr std::string_view loginAccessFooter =
    "Removal blocks access while you're signed in. Changes at the login window haven't been "
    "verified; a removed device may still have access there. See Restart & Login for the system "
    "helper's status.";
constexpr std::string_view standardFooter =
    "A removed device has to pair again before it can connect. Choosing Forget on the device "
    "does the same.";
} // namespace

std::string_view screenDetail(bool virtualDisplaySupported, SessionDisplayMode mode) {
  // Support is tested first, so without it even the separate mode gets the text about the main
  // screen.
  if (!virtualDisplaySupported)
    return noVirtualDisplayDetail;
  return mode == SessionDisplayMode::separate ? separateDetail : mainDetail;
}

std::vector<SettingsChoice> displayModeChoices() {
  return {
      {std::string(displayModeTag(SessionDisplayMode::main)), std::string(mainModeTitle)},
      {std::string(displayModeTag(SessionDisplayMode::separate)), std::string(separateModeTitle)}};
}

std::string_view displayModeTag(SessionDisplayMode mode) {
  return mode == SessionDisplayMode::separate ? "separate" : "main";
}

// The match is exact: "Main" or an empty tag gives nothing rather than a default mode, which
// leaves the fallback to the caller.
std::optional<SessionDisplayMode> displayModeFromTag(std::string_view tag) {
  if (tag == "main")
    return SessionDisplayMode::main;
  if (tag == "separate")
    return SessionDisplayMode::separate;
  return std::nullopt;
}

bool monitorRowShown(std::size_t monitorCount, SessionDisplayMode mode) {
  return monitorCount >= 2 && mode != SessionDisplayMode::separate;
}

std::vector<SettingsChoice> monitorChoices(std::span<const DisplayManager::Monitor> monitors) {
  std::vector<SettingsChoice> choices;
  // An empty list still yields one entry, "Main (this computer)", so the result is never empty and
  // front() is not called on an empty span.
  const std::string first = monitors.empty() ? std::string("this computer") : monitors.front().name;
  choices.push_back({"", "Main (" + first + ")"});
  // Starts at 1 because the "" entry already stands for the first monitor, without pinning its id.
  // Monitors A and B give "Main (A)" and "B".
  for (std::size_t i = 1; i < monitors.size(); ++i)
    choices.push_back({monitors[i].id, monitors[i].name});
  return choices;
}

// Without a session the answer is false, even for an empty device name.
bool deviceConnected(std::string_view deviceName, const std::optional<std::string>& sessionDevice) {
  return sessionDevice && *sessionDevice == deviceName;
}

std::string deviceDetail(std::string_view name, std::string_view model, bool connected,
                         std::string_view pairedDate) {
  std::string detail;
  // An empty model would leave the separator dangling.
  if (!model.empty() && model != name) {
    detail += model;
    detail += detailSeparator;
  }
  // The date is inserted as given, so the caller formats it. Name "Desk", model "iPad Pro" and
  // date "yesterday" give "iPad Pro · Paired yesterday"; with the name also "iPad Pro" only
  // "Paired yesterday" is left.
  if (connected)
    detail += connectedNow;
  else {
    detail += pairedPrefix;
    detail += pairedDate;
  }
  return detail;
}

std::string_view devicesFooter(bool loginAccessInstalled) {
  return loginAccessInstalled ? loginAccessFooter : standardFooter;
}

std::optional<std::string> buildChannelLine(const std::optional<std::string>& channel) {
  // An empty channel becomes no channel, so a caller needs to test only for presence.
  if (!channel || channel->empty())
    return std::nullopt;
  return channel;
}

} // namespace tamberlyn
