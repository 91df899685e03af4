#pragma once
// The connection parameters of a session link, the same on both ends: TCP options and TLS 1.2
// with pre-shared keys and the single suite TLS_PSK_WITH_AES_128_GCM_SHA256.
#include "kit/runtime/secret_bytes.h"
#include "kit/security/pre_shared_key.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tamberlyn {

struct TlsOptions {
  // A server finds a client's key by its identity (the first match in list order); a client
  // offers the first key.
  std::vector<PreSharedKey> keys;
  // TLS_PSK_WITH_AES_128_GCM_SHA256, the only suite offered or accepted.
  std::uint16_t cipherSuite = 0x00A8;
  // TLS 1.2 as both the lowest and the highest version.
  std::uint16_t minVersion = 0x0303;
  std::uint16_t maxVersion = 0x0303;
};

struct TcpOptions {
  bool noDelay = true;
  bool keepAlive = true;
  std::chrono::seconds keepAliveIdle{5};
  std::chrono::seconds keepAliveInterval{2};
  int keepAliveCount = 3;
  // Connecting, TLS handshake included, gives up after this long.
  std::chrono::seconds connectionTimeout{10};
  // Unsent bytes the kernel may hold before a write counts as still pending. Without a bound a
  // send is "processed" as soon as it reaches a large socket buffer, and the per-type byte
  // limits of media sending stop holding anything back.
  int notSentLowWatermark = 256 * 1024;
  // The interactive-video service class: DSCP AF41 in the upper six bits of the traffic class,
  // and the matching socket priority (the video access category of a Wi-Fi link).
  int trafficClass = 34 << 2;
  int priority = 5;
};

struct TransportParameters {
  TlsOptions tls;
  TcpOptions tcp;
};

namespace TamberlynTransport {

// The TLS options for these keys (an empty list adds no key).
TlsOptions tlsOptions(std::vector<PreSharedKey> keys);
// The TLS options and the TCP options of every session link.
TransportParameters parameters(std::vector<PreSharedKey> keys);

} // namespace TamberlynTransport

} // namespace tamberlyn
