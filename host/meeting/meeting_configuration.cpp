/*
 * Decides which applications are watched and which web addresses count as meeting pages. A
 * configuration comes from the built-in tables or from JSON text, and `over` lays one on another.
 * `isMeetingPage` then judges an address by its scheme and by the host that `addressHost` cuts out
 * of it. Names are lowercased as they are read and afterwards compared byte for byte, so a name
 * put into a configuration by other means must already be in lower case.
 */
#include "host/meeting/meeting_configuration.h"

#include "host/meeting/meeting_labels.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tamberlyn {
namespace {

constexpr std::string_view secureScheme = "https";

// The scheme of an absolute address, before its ':'; nothing when it has none.
std::optional<std::string_view> scheme(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  return address.substr(0, colon);
}

bool readNames(const nlohmann::json& object, const char* key, std::vector<std::string>& out,
               std::string& error) {
  const auto found = object.find(key);
  // An absent key and an explicit null both succeed and add no names, which is what makes the
  // lists optional.
  if (found == object.end() || found->is_null())
    return true;
  if (!found->is_array()) {
    error = std::string("\"") + key + "\" is not a list of names";
    return false;
  }
  for (const auto& item : *found) {
    // One bad item fails the whole list. `out` may already hold the names before it, so a caller
    // has to drop `out` on false, as `parse` does.
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      error = std::string("\"") + key + "\" holds something that is not a name";
      return false;
    }
    out.push_back(lowercased(item.get_ref<const std::string&>()));
  }
  return true;
}

// The candidates: conference apps and browsers as their Linux packages (deb, Flatpak, Snap) run
// them, by executable and by desktop id.
constexpr std::string_view builtInConferenceApps[] = {
    // Zoom
    "zoom",
    "us.zoom.zoom",
    "zoom-client",
    // Microsoft Teams and the Teams client for Linux
    "teams",
    "teams-for-linux",
    "com.github.ismaelmartinez.teams_for_linux",
};
constexpr std::string_view builtInBrowsers[] = {
    // Google Chrome
    "chrome",
    "google-chrome",
    "com.google.chrome",
    // Microsoft Edge
    "msedge",
    "microsoft-edge",
    "com.microsoft.edge",
    // Firefox
    "firefox",
    "firefox-esr",
    "firefox-bin",
    "org.mozilla.firefox",
    "firefox_firefox",
};

} // namespace

MeetingConfiguration MeetingConfiguration::builtIn() {
  MeetingConfiguration configuration;
  for (const auto name : builtInConferenceApps)
    configuration.apps.emplace(std::string(name), MeetingAppKind::conferenceApp);
  for (const auto name : builtInBrowsers)
    configuration.apps.emplace(std::string(name), MeetingAppKind::browser);
  return configuration;
}

MeetingConfiguration MeetingConfiguration::over(const MeetingConfiguration& base) const {
  MeetingConfiguration merged = base;
  for (const auto& [name, kind] : apps)
    merged.apps[name] = kind;
  // Erasing comes after adding, so a name that this configuration both lists and switches off ends
  // up absent.
  for (const auto& name : switchedOff)
    merged.apps.erase(name);
  // The search runs over the merged list, so a host repeated within this configuration is also
  // added once, and the base's hosts keep their place in front.
  for (const auto& host : meetingHosts) {
    if (std::find(merged.meetingHosts.begin(), merged.meetingHosts.end(), host) ==
        merged.meetingHosts.end())
      merged.meetingHosts.push_back(host);
  }
  // Empty means "not set" here, so a file can replace the base's domain but cannot remove it.
  if (!meetingDomain.empty())
    merged.meetingDomain = meetingDomain;
  // The names have done their work on `apps`. If they stayed, they would erase again when the
  // result is itself laid over another base.
  merged.switchedOff.clear();
  return merged;
}

std::optional<std::string> addressHost(std::string_view address) {
  const auto name = scheme(address);
  if (!name)
    return std::nullopt;
  auto rest = address.substr(name->size() + 1);
  if (!rest.starts_with("//"))
    return std::nullopt;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, std::min(rest.find_first_of("/?#\\"), rest.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 address contains colons itself, so it is cut at the bracket instead of the
  // first colon. The brackets stay: "[::1]:443" gives "[::1]".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    host = authority.substr(0, close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  if (host.empty())
    return std::nullopt;
  return lowercased(host);
}

bool MeetingConfiguration::isMeetingPage(std::string_view address) const {
  const auto name = scheme(address);
  if (!name || lowercased(*name) != secureScheme)
    return false;
  const auto host = addressHost(address);
  if (!host)
    return false;
  for (const auto& meetingHost : meetingHosts) {
    if (*host == meetingHost)
      return true;
  }
  // An empty domain must stop here, because the suffix test below would accept any host that ends
  // in a dot.
  if (meetingDomain.empty())
    return false;
  // The character before the suffix must be a dot. With the domain "meet.example" (12 characters),
  // "a.meet.example" has its dot at index 14 - 12 - 1 = 1 and passes, while "xmeet.example" has
  // 'x' at index 0 and fails. The size test keeps that index from wrapping below zero.
  return *host == meetingDomain ||
         (host->size() > meetingDomain.size() && host->ends_with(meetingDomain) &&
          (*host)[host->size() - meetingDomain.size() - 1] == '.');
}

std::optional<MeetingConfiguration> MeetingConfiguration::parse(std::string_view text,
                                                                std::string& error) {
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value and shares the error path of a non-object.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    error = "the meeting configuration is not a JSON object";
    return std::nullopt;
  }
  MeetingConfiguration configuration;
  std::vector<std::string> conferenceApps;
  std::vector<std::string> browsers;
  if (!readNames(json, "conferenceApps", conferenceApps, error) ||
      !readNames(json, "browsers", browsers, error) ||
      !readNames(json, "meetingHosts", configuration.meetingHosts, error) ||
      !readNames(json, "switchedOff", configuration.switchedOff, error))
    return std::nullopt;
  for (const auto& app : conferenceApps)
    configuration.apps[app] = MeetingAppKind::conferenceApp;
  // `emplace` leaves an existing entry alone, so a name given in both lists stays a conference
  // app.
  for (const auto& app : browsers)
    configuration.apps.emplace(app, MeetingAppKind::browser);
  if (const auto domain = json.find("meetingDomain"); domain != json.end() && !domain->is_null()) {
    if (!domain->is_string()) {
      error = "\"meetingDomain\" is not a name";
      return std::nullopt;
    }
    configuration.meetingDomain = lowercased(domain->get_ref<const std::string&>());
  }
  return configuration;
}

} // namespace tamberlyn
