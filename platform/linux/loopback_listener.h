#pragma once
// Who listens on a TCP port of the loopback address, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6). Used to send a password only to a service run by root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlyn::LoopbackListener {

// The owners of every listening socket that takes connections to 127.0.0.1:`port` (bound to
// 127.0.0.1, to any IPv4 address, to ::ffff:127.0.0.1 or to any IPv6 address), in table order.
std::vector<uid_t> owners(std::uint16_t port, const std::filesystem::path& tables = "/proc/net");

// Owners from the text of one table (the header line first); `ipv6` says which form it has.
std::vector<uid_t> ownersInTable(std::string_view table, std::uint16_t port, bool ipv6);

// The owner of the socket at the other end of `connectedSocket`, a TCP connection on this
// machine: the row of the tables whose local end is this socket's remote end and whose remote
// end is this socket's local end. Nothing when no such row is found. A listening socket only
// says who listens now; this names who holds the connection itself.
std::optional<uid_t> peerOwner(int connectedSocket, const std::filesystem::path& tables = "/proc/net");

// The owner of the row of one table whose local and remote ends are the given ones, written as
// the tables write them ("0100007F:170C").
std::optional<uid_t> rowOwner(std::string_view table, std::string_view local,
                              std::string_view remote);

// True when something listens there and every such socket belongs to `owner`.
bool ownedBy(std::uint16_t port, uid_t owner, const std::filesystem::path& tables = "/proc/net");

} // namespace tamberlyn::LoopbackListener
