#pragma once
// The settings pages' rules in plain C++: the Screen row's detail, the display-mode and monitor
// choices, a paired device's detail line and connected mark, the Devices footer and the About
// page's channel line. Pure.
#include "host/core/services/screen_media.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

// --- Screen ---
// The Screen row's detail: what a device sees with this mode on this computer.
std::string_view screenDetail(bool virtualDisplaySupported, SessionDisplayMode mode);

// One entry of a pop-up: what it shows and the value it stands for.
struct SettingsChoice {
  std::string tag;
  std::string title;
  friend bool operator==(const SettingsChoice&, const SettingsChoice&) = default;
};

// The display modes in their order, tagged "main" and "separate".
std::vector<SettingsChoice> displayModeChoices();
std::string_view displayModeTag(SessionDisplayMode mode);
std::optional<SessionDisplayMode> displayModeFromTag(std::string_view tag);

// The Monitor row shows with two monitors or more while the mode is not the separate screen.
bool monitorRowShown(std::size_t monitorCount, SessionDisplayMode mode);
// The main display first ("Main (" + the first monitor's name, or "Mac" + ")", tagged ""), then
// each further monitor by name, tagged with its id.
std::vector<SettingsChoice> monitorChoices(std::span<const DisplayManager::Monitor> monitors);

// --- Devices ---
// A paired device counts as connected when the active session's device has its name: the
// session's summary carries no id, so two devices with that name both count.
bool deviceConnected(std::string_view deviceName, const std::optional<std::string>& sessionDevice);
// The row's detail: the model (left out when it only repeats the name or is empty) and the state,
// joined by " · ". The state is "Connected now", else "Paired " + `pairedDate`.
std::string deviceDetail(std::string_view name, std::string_view model, bool connected,
                         std::string_view pairedDate);
// The footer under the paired devices, by whether login-window access is set up.
std::string_view devicesFooter(bool loginAccessInstalled);

// --- About ---
// The channel line: only a non-empty text.
std::optional<std::string> buildChannelLine(const std::optional<std::string>& channel);

} // namespace tamberlyn
