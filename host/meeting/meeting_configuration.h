#pragma once
// Which applications and web sites the meeting detector looks at. The usual conference apps and
// browsers are built in, by the names the running-app list and the sound server report for them
// (process and desktop-file names); the user's configuration file adds apps, switches built-in
// ones off and names the meeting service's host names and domain.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

enum class MeetingAppKind { conferenceApp, browser };

struct MeetingConfiguration {
  // Lower-case application names and what they are.
  std::map<std::string, MeetingAppKind> apps;
  // Lower-case host names whose pages are meeting pages, exact match.
  std::vector<std::string> meetingHosts;
  // A lower-case domain whose host and every subdomain host meeting pages; empty for none.
  std::string meetingDomain;
  // Lower-case names a configuration file switches off among those it is laid over.
  std::vector<std::string> switchedOff;

  // The conference apps and browsers watched with no configuration file: their Linux process
  // names and desktop ids.
  static MeetingConfiguration builtIn();
  // This configuration (a file's) laid over `base`: its apps are added (its kind wins), the
  // names it switches off leave, its hosts are added and its domain replaces the base's.
  MeetingConfiguration over(const MeetingConfiguration& base) const;

  // Whether an address is a meeting page: the scheme is "https" and the host is one of the
  // meeting hosts, the meeting domain or below it (letter case ignored).
  bool isMeetingPage(std::string_view address) const;

  // Reads a configuration such as
  //   {"conferenceApps": ["meetwave"], "browsers": ["pathfinder"], "switchedOff": ["zoom"],
  //    "meetingHosts": ["call.meetwave.example"], "meetingDomain": "meetwave.example"}
  // Every member is optional; nothing (with `error` set) when the text is not such an object.
  static std::optional<MeetingConfiguration> parse(std::string_view text, std::string& error);
};

// The host part of an absolute address with an authority, in lower case, without user
// information or port; nothing when there is none.
std::optional<std::string> addressHost(std::string_view address);

} // namespace tamberlyn
