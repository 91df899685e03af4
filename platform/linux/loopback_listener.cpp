#include "platform/linux/loopback_listener.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tamberlyn::LoopbackListener {

namespace {

constexpr std::string_view listenState = "0A";
// Addresses as the tables print them (32-bit words in host order, here little-endian).
constexpr std::array<std::string_view, 2> ipv4Addresses = {"0100007F", "00000000"};
constexpr std::array<std::string_view, 2> ipv6Addresses = {"0000000000000000FFFF00000100007F",
                                                           "00000000000000000000000000000000"};

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

std::vector<uid_t> ownersInTable(std::string_view table, std::uint16_t port, bool ipv6) {
  char portText[5];
  static constexpr char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i)
    portText[i] = hex[(port >> (12 - 4 * i)) & 0xF];
  portText[4] = 0;
  const auto& addresses = ipv6 ? ipv6Addresses : ipv4Addresses;

  std::vector<uid_t> found;
  std::size_t start = table.find('\n'); // skip the header
  while (start != std::string_view::npos && start < table.size()) {
    const std::size_t end = std::min(table.find('\n', start + 1), table.size());
    std::istringstream line{std::string(table.substr(start + 1, end - start - 1))};
    start = end;
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(line >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != listenState ||
        std::string_view(local).substr(colon + 1) != std::string_view(portText, 4))
      continue;
    const std::string_view address = std::string_view(local).substr(0, colon);
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      continue;
    uid_t owner = 0;
    const auto parsed = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (parsed.ec != std::errc() || parsed.ptr != uid.data() + uid.size())
      continue;
    found.push_back(owner);
  }
  return found;
}

std::vector<uid_t> owners(std::uint16_t port, const std::filesystem::path& tables) {
  auto found = ownersInTable(readAll(tables / "tcp"), port, false);
  const auto six = ownersInTable(readAll(tables / "tcp6"), port, true);
  found.insert(found.end(), six.begin(), six.end());
  return found;
}

bool ownedBy(std::uint16_t port, uid_t owner, const std::filesystem::path& tables) {
  const auto found = owners(port, tables);
  return !found.empty() &&
         std::all_of(found.begin(), found.end(), [owner](uid_t uid) { return uid == owner; });
}

} // namespace tamberlyn::LoopbackListener
