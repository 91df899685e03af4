/*
 * Turns plain facts about the host into the texts, symbols and yes-or-no answers the dashboard
 * shows. The rules work on their arguments alone, with times passed in rather than read from a
 * clock, so the same input gives the same result. The exception is the address lookup, which
 * collects the system's interfaces and leaves the choice to a rule of its own.
 */
#include "host/app/shell/dashboard_rules.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace tamberlyn {

bool listenerReady(std::string_view listenerStatus) {
  return listenerStatus.starts_with("Ready");
}

DashboardStatus statusHeader(const StatusHeaderFacts& facts) {
  // An active session outranks missing permissions and a listener that isn't ready.
  if (facts.activeDeviceName)
    return {"good", *facts.activeDeviceName + " is connected."};
  if (facts.screenRecordingAllowed && facts.accessibilityAllowed) {
    // The listener's own status text becomes the label, so its reason reaches the user unchanged.
    if (!listenerReady(facts.listenerStatus))
      return {"attention", facts.listenerStatus};
    const std::string hint = facts.discoverable ? "" : std::string(notDiscoverableHint);
    if (facts.noDevicesAndNoTrustProblem)
      return {"good", facts.hostName + " is ready. Pair your iPhone, iPad or a Mac to start.",
              hint};
    return {"good", facts.hostName + " is ready for your iPhone, iPad and Mac.", hint};
  }
  if (!facts.access.canShare())
    return {"attention", cannotShareText(facts.access).title + ". See below for what to do."};
  // The Fix access wording needs both an earlier request and a desktop that keeps grants;
  // otherwise there is no stored grant to repair and the first-time wording stays.
  if (!facts.askedOnEarlierLaunch || !facts.access.keepsGrants())
    return {"attention", "Allow two things below, then connect from your iPhone or iPad."};
  return {"attention", "Press Fix access below, then connect from your iPhone or iPad."};
}

std::string deviceSymbol(std::string_view model) {
  // Lowercasing makes the match ignore case; the cast to unsigned char matters because tolower is
  // undefined for negative char values.
  std::string lower(model);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // First match decides: "imac" before the bare "mac", "macbook" before "mac mini".
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"iphone", "iphone"},        {"macbook", "laptopcomputer"}, {"mac mini", "macmini"},
      {"imac", "desktopcomputer"}, {"mac studio", "macstudio"},   {"mac pro", "macpro.gen3"},
      {"mac", "laptopcomputer"},
  };
  for (const auto& [key, symbol] : rules)
    if (lower.find(key) != std::string::npos)
      return std::string(symbol);
  // An unknown or empty model falls through to the iPad symbol.
  return "ipad";
}

std::string deviceKindLine(std::string_view name, std::string_view model) {
  if (model != name)
    return std::string(model);
  // The name gives nothing more to show here, so the kind is taken from the symbol: "Mac Studio"
  // maps to macstudio, which is neither phone nor tablet, and reads "Mac".
  const auto symbol = deviceSymbol(model);
  if (symbol == "iphone")
    return "iPhone";
  if (symbol == "ipad")
    return "iPad";
  return "Mac";
}

bool shouldStartPairing(bool tourRunning, bool noDevicesAndNoTrustProblem, bool invitationOpen) {
  return !tourRunning && noDevicesAndNoTrustProblem && !invitationOpen;
}

std::optional<std::string> pickPairingAddress(std::span<const InterfaceAddress> addresses) {
  std::vector<InterfaceAddress> kept;
  for (const auto& entry : addresses) {
    if (!entry.up || entry.loopback)
      continue;
    // By prefix, "enp3s0" and "wlan0" count, while "docker0" and "tun0" don't.
    const bool counted =
        std::any_of(std::begin(pairingInterfacePrefixes), std::end(pairingInterfacePrefixes),
                    [&](std::string_view prefix) { return entry.interface.starts_with(prefix); });
    if (!counted || entry.address.empty() || entry.address.starts_with("169.254."))
      continue;
    kept.push_back(entry);
  }
  // Plain string order puts "eth10" before "eth2". Stability keeps several addresses of one
  // interface in the order given, so the first of them wins.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.interface < b.interface; });
  if (kept.empty())
    return std::nullopt;
  return kept.front().address;
}

std::optional<std::string> macIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || !list)
    return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // An interface may carry no address at all, so the pointer is tested before its family.
    // Keeping IPv4 alone also makes the sockaddr_in size passed below correct.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
      continue;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
      continue;
    addresses.push_back({entry->ifa_name, host, (entry->ifa_flags & IFF_UP) != 0,
                         (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  // The entries hold their own string copies, so the list can be freed before the choice is made.
  freeifaddrs(list);
  return pickPairingAddress(addresses);
}

std::string countdownText(Duration left) {
  using namespace std::chrono;
  // Dropping the remainder turns 599,999 ms into 599 s, shown as 9:59; 3,725 s gives 1:02:05.
  // Negative time is raised to zero first.
  const auto millis = std::max<std::int64_t>(duration_cast<milliseconds>(left).count(), 0);
  const auto seconds = millis / 1000;
  const auto h = seconds / 3600;
  const auto m = seconds / 60 % 60;
  const auto s = seconds % 60;
  auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (h > 0)
    return std::to_string(h) + ":" + two(m) + ":" + two(s);
  return std::to_string(m) + ":" + two(s);
}

std::optional<Duration> untilCountdownChanges(Duration left) {
  // The text shows the whole seconds left: it changes as soon as less than those remain.
  const auto whole = std::chrono::floor<std::chrono::seconds>(left);
  // With 9.4 s left the text reads 0:09 and the wait is 0.4 s. Below one second it already reads
  // 0:00, so nothing is left to wait for.
  if (whole <= Duration::zero())
    return std::nullopt;
  return left - whole;
}

bool copyFeedbackShows(std::span<const Duration> clicks, Duration now) {
  // The last click at or before now set the checkmark; any timer ending between it and now
  // (its own or an earlier click's) cleared it again.
  std::optional<Duration> last;
  // Relies on the clicks being oldest first: the last one that passes is the latest.
  for (const auto click : clicks)
    if (click <= now)
      last = click;
  if (!last)
    return false;
  // For clicks at 0 s and 1.5 s, the first timer ends at 2 s. At 1.9 s the checkmark shows; at 2.1
  // s it is gone, though the second click is only 0.6 s old.
  return std::none_of(clicks.begin(), clicks.end(), [&](Duration click) {
    const auto end = click + copyFeedbackHold;
    return click <= now && end >= *last && end <= now;
  });
}

MediaLine mediaLine(bool wanted, std::optional<Duration> lastData, Duration now) {
  // Recent data wins even when the device says it isn't sending. The bound is strict, so data
  // exactly 1.5 s old is no longer live.
  if (lastData && now - *lastData < mediaLiveWindow)
    return {"good", "Live"};
  if (wanted)
    return {"attention", "No signal"};
  return {"off", "Off"};
}

std::string chooseFilesTitle(const std::optional<std::string>& deviceName) {
  return "Choose files to send to " + deviceName.value_or("the device") + ".";
}

} // namespace tamberlyn
