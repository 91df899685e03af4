#pragma once
// OpenSSL contexts for TLS 1.2 pre-shared-key links, and the TCP socket options of a link. Used
// by the TLS stream and acceptor, and by tests and benchmarks that speak TLS-PSK directly.
#include "kit/transport/tamberlyn_transport.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <system_error>

namespace tamberlyn {

enum class TlsRole { client, server };

// A context that accepts (server) or offers (client) exactly the keys, suite and versions of
// `options`, with session tickets, the session cache and renegotiation off, so a key that was
// withdrawn can never be reused through a resumed session. Throws std::system_error when OpenSSL
// refuses a setting, std::invalid_argument for a suite or version it was not made for.
std::shared_ptr<asio::ssl::context> makeTlsPskContext(const TlsOptions& options, TlsRole role);

// Replaces the keys of a context made above, at once for every handshake whose ClientHello
// arrives from now on; a server handshake already past its ClientHello finishes with the keys it
// saw then. Any thread.
void replaceTlsPskKeys(asio::ssl::context& context, std::vector<PreSharedKey> keys);

// Applies no-delay, keepalive and the unsent-bytes bound to a connected socket. Failures are
// returned, the socket stays usable.
std::error_code applyTcpOptions(asio::ip::tcp::socket& socket, const TcpOptions& options);

} // namespace tamberlyn
