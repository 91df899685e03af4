/*
 * Turns a saved address and a nearby endpoint into an ordered list of routes and picks which to
 * try. AutomaticHostRoutes remembers tried routes by kind, not by endpoint, so next walks through
 * the kinds in the list and starts over when none is left. While a remote route is current,
 * successful probes of a nearby one are timed, and localProbeSucceeded says when it has earned the
 * switch. It only answers; the caller makes the switch.
 */
#include "kit/transport/route_choice.h"

#include <algorithm>
#include <string_view>

namespace tamberlyn {
namespace {

// Length of the white space or line break that `text` starts (or, with `atEnd`, ends) with; 0
// when it does not. ASCII white space plus the Unicode spaces and separators a pasted address
// may carry (no-break space, the U+2000 block, line and paragraph separators, ideographic space).
std::size_t spaceLength(std::string_view text, bool atEnd) {
  static constexpr std::string_view unicodeSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (text.empty())
    return 0;
  const char c = atEnd ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  for (const auto space : unicodeSpaces) {
    // The non-ASCII spaces take several bytes, so they are matched and removed whole; cutting one
    // byte would leave a broken character behind.
    if (atEnd ? text.ends_with(space) : text.starts_with(space))
      return space.size();
  }
  return 0;
}

std::string kindText(const HostRoute& route) {
  return std::string(rawValue(route.kind));
}

} // namespace

namespace HostAddressRoute {

std::optional<std::string> saved(const std::optional<std::string>& address) {
  if (!address)
    return std::nullopt;
  std::string_view text = *address;
  // Each pass removes one space character, until spaceLength returns 0 for other text or an empty
  // view.
  while (const auto n = spaceLength(text, false))
    text.remove_prefix(n);
  while (const auto n = spaceLength(text, true))
    text.remove_suffix(n);
  if (text.empty())
    return std::nullopt;
  return std::string(text);
}

std::vector<HostRoute> candidates(const std::optional<std::string>& savedAddress,
                                  const std::optional<NetworkEndpoint>& nearby) {
  std::vector<HostRoute> routes;
  if (nearby)
    routes.push_back({NetworkHint::local, *nearby});
  if (auto address = saved(savedAddress)) {
    routes.push_back({NetworkHint::remote, HostPort{*address, TamberlynProtocol::defaultPort}});
  }
  return routes;
}

std::optional<NetworkEndpoint> endpoint(const std::optional<std::string>& savedAddress,
                                        const std::optional<NetworkEndpoint>& nearby) {
  if (auto address = saved(savedAddress)) {
    return NetworkEndpoint{HostPort{*address, TamberlynProtocol::defaultPort}};
  }
  return nearby;
}

} // namespace HostAddressRoute

bool AutomaticHostRoutes::hasAlternative(const std::vector<HostRoute>& routes) const {
  return std::any_of(routes.begin(), routes.end(),
                     [&](const HostRoute& r) { return tried_.count(kindText(r)) == 0; });
}

std::optional<HostRoute> AutomaticHostRoutes::next(const std::vector<HostRoute>& routes) {
  // With a local and a remote route, calls give local, remote, then local again. An empty list
  // also clears the tries, and the search below then finds nothing and resets current_.
  if (!hasAlternative(routes))
    tried_.clear();
  const auto found = std::find_if(routes.begin(), routes.end(), [&](const HostRoute& r) {
    return tried_.count(kindText(r)) == 0;
  });
  if (found == routes.end()) {
    current_.reset();
    return std::nullopt;
  }
  current_ = *found;
  tried_.insert(kindText(*found));
  return current_;
}

std::optional<HostRoute>
AutomaticHostRoutes::reconnectCurrent(const std::vector<HostRoute>& routes) {
  if (current_) {
    const auto kind = current_->kind;
    const auto found = std::find_if(routes.begin(), routes.end(),
                                    [&](const HostRoute& r) { return r.kind == kind; });
    if (found != routes.end()) {
      current_ = *found;
      // Replacing the whole set leaves just this kind tried, so if the reconnect fails, next moves
      // on to another kind before repeating this one.
      tried_ = {kindText(*found)};
      return current_;
    }
  }
  return next(routes);
}

void AutomaticHostRoutes::connected(double at) {
  connectedAt_ = at;
  tried_.clear();
  if (current_)
    tried_.insert(kindText(*current_));
  localCandidate_.reset();
  firstLocalSuccess_.reset();
}

void AutomaticHostRoutes::probeFailed() {
  localCandidate_.reset();
  firstLocalSuccess_.reset();
}

bool AutomaticHostRoutes::localProbeSucceeded(const HostRoute& route, double at) {
  // With a connection made at 100 and no preferLocal delay, a success at 118 does not count. One
  // at 120 starts the steady period, 123 is still too early, and 125 returns true.
  const bool counts = current_ && current_->kind == NetworkHint::remote &&
                      route.kind == NetworkHint::local && at >= localAllowedAfter_ &&
                      at - connectedAt_ >= remoteHoldSeconds;
  if (!counts) {
    // A success that does not count also discards the steady period gathered so far.
    probeFailed();
    return false;
  }
  // The comparison includes the endpoint, so a nearby route whose endpoint changed starts its 5
  // seconds again.
  if (localCandidate_ == route) {
    return at - firstLocalSuccess_.value_or(at) >= localSteadySeconds;
  }
  localCandidate_ = route;
  firstLocalSuccess_ = at;
  return false;
}

void AutomaticHostRoutes::preferLocal(double at) {
  tried_.clear();
  localCandidate_.reset();
  firstLocalSuccess_.reset();
  // Called at 100, this ignores successes before 130, so a switch can come at 135 at the earliest.
  localAllowedAfter_ = at + preferLocalDelaySeconds;
}

} // namespace tamberlyn
