#pragma once
// Datagram flows on real UDP sockets (Asio). The listener owns one socket and tells flows apart
// by the peer's address and port; a device-side flow is a connected socket of its own. Both
// enlarge the socket's receive buffer (loopback drops bursts of audio with the default size) and
// mark interactive-voice traffic with DSCP EF.
#include "kit/transport/datagram_flow.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamberlyn {

class AsioExecutor;

// Each socket logs the receive buffer the system granted as this text, the size in bytes, and
// the size asked for.
inline constexpr std::string_view receiveBufferLogPrefix = "sound socket receive buffer:";

// A flow to `host` (an address or a name) and `port`, confined to `queue`. The name is resolved
// on `start()`; a name that does not resolve or a socket that cannot be made reports `failed`.
std::shared_ptr<DatagramFlow> makeUdpDatagramFlow(AsioExecutor& queue, std::string host,
                                                  std::uint16_t port,
                                                  const DatagramParameters& parameters);

// A listener bound to `bindAddress` and `port` (0: any free port), confined to `queue`. The
// default "::" takes IPv6 and IPv4 alike, falling back to IPv4 alone where IPv6 is off. Nothing
// when the socket cannot be made or bound.
std::shared_ptr<DatagramListener>
makeUdpDatagramListener(AsioExecutor& queue, const DatagramParameters& parameters,
                        const std::string& bindAddress = "::", std::uint16_t port = 0);

} // namespace tamberlyn
