#pragma once
// Which applications and web sites the meeting detector looks at. Nothing is built in: the
// user's configuration file names the conference apps and browsers (by the names the running-app
// list and the sound server report) and the meeting service's host names and domain.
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

  // Whether an address is a meeting page: the scheme is "https" and the host is one of the
  // meeting hosts, the meeting domain or below it (letter case ignored).
  bool isMeetingPage(std::string_view address) const;

  // Reads a configuration such as
  //   {"conferenceApps": ["meetwave"], "browsers": ["pathfinder"],
  //    "meetingHosts": ["call.meetwave.example"], "meetingDomain": "meetwave.example"}
  // Every member is optional; nothing (with `error` set) when the text is not such an object.
  static std::optional<MeetingConfiguration> parse(std::string_view text, std::string& error);
};

// The host part of an absolute address with an authority, in lower case, without user
// information or port; nothing when there is none.
std::optional<std::string> addressHost(std::string_view address);

} // namespace tamberlyn
