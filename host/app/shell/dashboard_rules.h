#pragma once
// The dashboard's and the tray panel's rules in plain C++: the status line under the greeting,
// the symbol and kind line of a paired device, this computer's address for the pairing panel,
// the countdown's text and the copy button's feedback. Pure unless said otherwise.
#include "host/app/shell/desktop_access.h"
#include "kit/runtime/clock.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

// One status line: its marker's kind ("good", "attention" or "off") and its text.
struct DashboardStatus {
  std::string kind;
  std::string label;
  // A line under it when ready but devices cannot find this computer by browsing; empty: none.
  std::string hint = {};
  friend bool operator==(const DashboardStatus&, const DashboardStatus&) = default;
};

struct StatusHeaderFacts {
  std::optional<std::string> activeDeviceName;
  bool screenRecordingAllowed = false;
  bool accessibilityAllowed = false;
  std::string listenerStatus;
  // Nothing paired and the paired-device store readable.
  bool noDevicesAndNoTrustProblem = false;
  bool askedOnEarlierLaunch = false;
  std::string hostName;
  DesktopAccess access;
  // Whether a DNS-SD daemon takes the advertisement.
  bool discoverable = true;
};

inline constexpr std::string_view notDiscoverableHint =
    "Devices won't find this computer by browsing, because no DNS-SD service (Avahi) is running. "
    "Install and start avahi-daemon, or pair with the code or QR code.";

// The line under the greeting: the first rule that applies, session first.
DashboardStatus statusHeader(const StatusHeaderFacts& facts);

// Whether the listener listens: its status text begins with "Ready".
bool listenerReady(std::string_view listenerStatus);

// The symbol drawn for a device of `model` (as the device reported it).
std::string deviceSymbol(std::string_view model);

// The tile's second line: the model, or the generic kind when the model only repeats the name.
std::string deviceKindLine(std::string_view name, std::string_view model);

// The dashboard opens an invitation by itself only outside a tour, with nothing paired, the
// store readable and no invitation open.
bool shouldStartPairing(bool tourRunning, bool noDevicesAndNoTrustProblem, bool invitationOpen);

// One IPv4 address of a network interface, as getifaddrs and getnameinfo give it.
struct InterfaceAddress {
  std::string interface;
  std::string address; // dotted, numeric
  bool up = false;
  bool loopback = false;
};

// Interface names that count as this computer's own network: wired and wireless under the
// kernel's old and predictable names (en*, eth*, wl*); bridges, tunnels and containers do not.
inline constexpr std::string_view pairingInterfacePrefixes[] = {"en", "eth", "wl"};

// The address a device should type: up, not loopback, a counted interface, not link-local
// (169.254.), the first after a stable sort by interface name in plain string order.
std::optional<std::string> pickPairingAddress(std::span<const InterfaceAddress> addresses);

// This computer's IPv4 addresses from getifaddrs, through `pickPairingAddress`; nothing when
// the system does not answer.
std::optional<std::string> macIPv4Addresses();

// A live countdown: m:ss, or h:mm:ss from an hour on; never below 0:00. Partial seconds are
// dropped, so a fresh ten-minute code reads 9:59 a moment after it opened.
std::string countdownText(Duration left);
// How long the clock runs before `countdownText(left)` reads another second: to the whole second
// of `left` below it. Nothing once it reads 0:00 for good.
std::optional<Duration> untilCountdownChanges(Duration left);

// How long the copy button shows its checkmark after a click.
inline constexpr Duration copyFeedbackHold = std::chrono::seconds(2);

// Whether the checkmark shows at `now` after `clicks` (monotonic times, oldest first): each click
// sets it and starts its own timer that clears it when it ends, so the earliest timer wins.
bool copyFeedbackShows(std::span<const Duration> clicks, Duration now);

// One incoming medium of the session card: "Live" while data came less than 1.5 s ago, else
// "No signal" while the device says it sends it, else "Off".
inline constexpr Duration mediaLiveWindow = std::chrono::milliseconds(1500);
struct MediaLine {
  std::string kind;
  std::string value;
  friend bool operator==(const MediaLine&, const MediaLine&) = default;
};
MediaLine mediaLine(bool wanted, std::optional<Duration> lastData, Duration now);

// The file chooser's title for sending to the active device (or "the device").
std::string chooseFilesTitle(const std::optional<std::string>& deviceName);

} // namespace tamberlyn
