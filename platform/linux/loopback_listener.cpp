#include "platform/linux/loopback_listener.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Reads to the end instead of asking for the size first, as files under /proc report a size of 0.
// A file that doesn't open gives an empty text.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Row {
  std::string local, remote, state;
  uid_t uid = 0;
};

// Each row of a table (the header line skipped) that parses.
std::vector<Row> rows(std::string_view table) {
  std::vector<Row> found;
  std::size_t start = table.find('\n');
  while (start != std::string_view::npos && start < table.size()) {
    // Without a closing newline find gives npos, and the minimum with the size lets the last line
    // end where the text does. The empty rest after a final newline parses as no row.
    const std::size_t end = std::min(table.find('\n', start + 1), table.size());
    std::istringstream line{std::string(table.substr(start + 1, end - start - 1))};
    start = end;
    Row row;
    std::string slot, queues, timer, retransmits, uid;
    if (!(line >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >>
          uid))
      continue;
    // The whole column must be a decimal number that fits uid_t; a partly read or overflowing one
    // drops the row instead of naming a wrong owner.
    const auto parsed = std::from_chars(uid.data(), uid.data() + uid.size(), row.uid);
    if (parsed.ec != std::errc() || parsed.ptr != uid.data() + uid.size())
      continue;
    found.push_back(std::move(row));
  }
  return found;
}

// An address and port as the tables write them: each 32-bit word of the address in host order
// as 8 hexadecimal digits, then the port as 4.
std::string tableEndpoint(const std::uint8_t* address, std::size_t length, std::uint16_t port) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t word = 0; word + 4 <= length; word += 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, address + word, 4);
    for (int shift = 28; shift >= 0; shift -= 4)
      text += hex[(value >> shift) & 0xF];
  }
  text += ':';
  for (int shift = 12; shift >= 0; shift -= 4)
    text += hex[(port >> shift) & 0xF];
  return text;
}

// The forms of a socket address as the tables may write it: for IPv4 its own and, for an IPv6
// socket that took the connection, the mapped form.
std::vector<std::pair<std::string, bool>> tableForms(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const auto port = ntohs(v4.sin_port);
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(mapped + 12, &v4.sin_addr, 4);
    return {{tableEndpoint(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), 4, port), false},
            {tableEndpoint(mapped, 16, port), true}};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return {{tableEndpoint(v6.sin6_addr.s6_addr, 16, ntohs(v6.sin6_port)), true}};
  }
  return {};
}

} // namespace

std::optional<uid_t> rowOwner(std::string_view table, std::string_view local,
                              std::string_view remote) {
  for (const auto& row : rows(table))
    if (row.local == local && row.remote == remote)
      return row.uid;
  return std::nullopt;
}

std::optional<uid_t> peerOwner(int connectedSocket, const std::filesystem::path& tables) {
  sockaddr_storage own{}, peer{};
  socklen_t ownLength = sizeof own, peerLength = sizeof peer;
  if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      ::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::nullopt;
  // An IPv4 socket has two forms at each end, and only forms of the same table are paired: the
  // plain ones are looked up in tcp first, then the mapped ones in tcp6.
  const auto ownForms = tableForms(own);
  const auto peerForms = tableForms(peer);
  const std::string four = readAll(tables / "tcp");
  const std::string six = readAll(tables / "tcp6");
  // The peer's row has the peer's address as its local end and this socket's as its remote.
  for (const auto& [peerText, peerSix] : peerForms)
    for (const auto& [ownText, ownSix] : ownForms)
      if (peerSix == ownSix)
        if (const auto owner = rowOwner(peerSix ? six : four, peerText, ownText))
          return owner;
  return std::nullopt;
}

std::vector<uid_t> ownersInTable(std::string_view table, std::uint16_t port, bool ipv6) {
  char portText[5];
  static constexpr char hex[] = "0123456789ABCDEF";
  // Four upper-case digits, highest first, as the tables write ports: 5900 gives 1, 7, 0, C.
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
  // all_of holds for an empty list, so without the first test a port nobody listens on would count
  // as owned.
  return !found.empty() &&
         std::all_of(found.begin(), found.end(), [owner](uid_t uid) { return uid == owner; });
}

} // namespace tamberlyn::LoopbackListener
