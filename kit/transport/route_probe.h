#pragma once
// One TLS pre-shared-key connection attempt that tells a device whether a paired Mac answers on
// a route: true only when the handshake with the Mac's key completes in time. The connection is
// never used for frames; it is closed as soon as the answer is known. Device side only.
#include "kit/runtime/executor.h"
#include "kit/transport/endpoint_value.h"
#include "kit/transport/stream_connection.h"
#include "kit/transport/tamberlyn_transport.h"

#include <functional>
#include <memory>

namespace tamberlyn {

class AsioExecutor;

class PairedHostProbe final : public std::enable_shared_from_this<PairedHostProbe> {
public:
  static constexpr const char* queueLabel = "com.vellacourt.tamberlyn.route-probe";
  // A probe never gives up sooner than this, whatever timeout it is given.
  static constexpr double minimumTimeout = 0.05;

  using Completion = std::function<void(bool)>;
  // Makes the (not yet started) connection for a route with one key; nothing when the endpoint
  // cannot be reached this way (the probe then reports false).
  using Connector =
      std::function<std::shared_ptr<StreamConnection>(const NetworkEndpoint&, const PreSharedKey&)>;

  // Starts a probe at once on the process's probe queue over a real TLS connection. A service
  // endpoint must be resolved first (EndpointResolver); probing one reports false.
  static std::shared_ptr<PairedHostProbe> start(NetworkEndpoint endpoint, PreSharedKey key,
                                                double timeout, Completion completion);
  // The same on `queue`, which must outlive the probe, connecting through `connector`.
  static std::shared_ptr<PairedHostProbe> start(Executor& queue, Connector connector,
                                                NetworkEndpoint endpoint, PreSharedKey key,
                                                double timeout, Completion completion);
  // The connector of real probes: a TLS-PSK client stream on `queue` to a host and port.
  static Connector tlsConnector(AsioExecutor& queue);

  PairedHostProbe(Executor& queue, Completion completion);
  // Dropping a probe cancels its deadline and connection; its completion is then never called.
  ~PairedHostProbe();
  PairedHostProbe(const PairedHostProbe&) = delete;
  PairedHostProbe& operator=(const PairedHostProbe&) = delete;

  // Gives up (on the probe's queue); the completion then reports false, unless it already ran.
  void cancel();

private:
  void begin(const Connector& connector, const NetworkEndpoint& endpoint, const PreSharedKey& key,
             double timeout);
  void stateChanged(StreamConnection::State state);
  void finish();

  Executor& queue_;
  Completion completion_;
  std::shared_ptr<StreamConnection> connection_;
  bool result_ = false;
  bool finished_ = false;
  TimerHandle deadline_;
};

} // namespace tamberlyn
