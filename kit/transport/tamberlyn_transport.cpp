/*
 * Builds a session link's parameters from its pre-shared keys, leaving every other setting at its
 * default.
 */
#include "kit/transport/tamberlyn_transport.h"

namespace tamberlyn::TamberlynTransport {

TlsOptions tlsOptions(std::vector<PreSharedKey> keys) {
  TlsOptions options;
  options.keys = std::move(keys);
  return options;
}

TransportParameters parameters(std::vector<PreSharedKey> keys) {
  return TransportParameters{tlsOptions(std::move(keys)), TcpOptions{}};
}

} // namespace tamberlyn::TamberlynTransport
