#pragma once
// The host's one listener for device connections: TLS 1.2 with the pre-shared keys it was last
// given, advertised by DNS-SD with a daily rotating tag. A key change reaches a running listener
// at once and its socket stays open, so a device connecting during a pairing or a forget is never
// refused and handshakes in progress are not cut; the first start comes a moment after the first
// keys; a listener that cannot bind is retried a few times; stale delayed work of an older
// generation gives up. A connection reaches `onConnection` only after its TLS handshake has
// finished, so a wrong key never gets past the listener.
//
// Confined to the network queue. `update` may be called from any thread and hops there.
#include "host/core/host_identity.h"
#include "kit/runtime/executor.h"
#include "kit/security/pre_shared_key.h"
#include "kit/transport/stream_connection.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "platform/advertiser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tamberlyn {

// Makes the socket side of one listener generation. The real one is TLS-PSK on Asio; tests
// use a scripted one on SimScheduler.
class DeviceListenerBackend {
public:
  enum class State { ready, waiting, failed };

  struct Handlers {
    // A connection whose handshake completed, not yet started.
    std::function<void(std::shared_ptr<StreamConnection>)> onConnection;
    // Reported later on the queue, never from inside `listen`.
    std::function<void(State, std::error_code)> onState;
  };

  class Listening {
  public:
    virtual ~Listening() = default;
    // Stops accepting; no handler runs afterwards.
    virtual void cancel() = 0;
    // The bound port once ready (the asked port, or the one the system chose for 0).
    virtual std::uint16_t port() const = 0;
    // The keys for every handshake that starts from now on; the socket stays open.
    virtual void updateKeys(std::vector<PreSharedKey> keys) = 0;
  };

  virtual ~DeviceListenerBackend() = default;
  // A listener for `keys` on `port`. Throws std::exception when it cannot even be created.
  virtual std::unique_ptr<Listening> listen(std::vector<PreSharedKey> keys, std::uint16_t port,
                                            Handlers handlers) = 0;
};

// The real backend on the network queue's io_context.
class TlsDeviceListenerBackend final : public DeviceListenerBackend {
public:
  // `options.port` is ignored (each `listen` names its own).
  TlsDeviceListenerBackend(AsioExecutor& queue, TlsPskAcceptor::Options options = {});
  std::unique_ptr<Listening> listen(std::vector<PreSharedKey> keys, std::uint16_t port,
                                    Handlers handlers) override;

private:
  AsioExecutor& queue_;
  TlsPskAcceptor::Options options_;
};

class HostListener final : public std::enable_shared_from_this<HostListener> {
public:
  static constexpr std::string_view readyText = "Ready for your iPhone, iPad and Mac";
  static constexpr std::string_view cannotStartText = "Can't start listening: ";
  static constexpr std::string_view cannotListenText = "Can't listen on port ";
  static constexpr Duration restartDelay = std::chrono::milliseconds(300);
  static constexpr Duration retryDelay = std::chrono::seconds(1);
  // Attempts after the first start before a failure is reported.
  static constexpr int maxRetries = 5;
  static constexpr Duration tagInterval = std::chrono::seconds(600);
  static constexpr Duration tagLeeway = std::chrono::seconds(30);

  static std::shared_ptr<HostListener> create(std::shared_ptr<Executor> queue,
                                              HostIdentity identity, std::uint16_t port,
                                              std::shared_ptr<DeviceListenerBackend> backend,
                                              std::shared_ptr<Advertiser> advertiser);
  ~HostListener();
  HostListener(const HostListener&) = delete;
  HostListener& operator=(const HostListener&) = delete;

  // Set by the owner; called on the queue.
  std::function<void(std::shared_ptr<StreamConnection>)> onConnection;
  std::function<void(std::string)> onStatus;

  // Any thread: restarts with `keys` on the queue.
  void update(std::vector<PreSharedKey> keys);
  // Queue only.
  void restart(std::vector<PreSharedKey> keys);
  void stop();

  // --- state, queue only ---
  std::int64_t generation() const { return generation_; }
  bool isListening() const { return listening_ != nullptr; }
  // The bound port of the running listener, once ready.
  std::optional<std::uint16_t> boundPort() const { return boundPort_; }
  const std::string& advertisedTag() const { return advertisedTag_; }
  const std::optional<std::vector<PreSharedKey>>& openKeys() const { return openKeys_; }
  std::uint16_t port() const { return port_; }

  // The advertisement for `tag` on `port`.
  ServiceAdvertisement advertisement(const std::string& tag, std::uint16_t port) const;

private:
  HostListener(std::shared_ptr<Executor> queue, HostIdentity identity, std::uint16_t port,
               std::shared_ptr<DeviceListenerBackend> backend,
               std::shared_ptr<Advertiser> advertiser);

  void start(std::vector<PreSharedKey> keys, int attempt, std::int64_t generation);
  void dropListener();
  void publish();
  void stateChanged(DeviceListenerBackend::State state, std::error_code error, int attempt,
                    std::int64_t generation, const std::vector<PreSharedKey>& keys);
  void startTagTimer();
  void tagTimerFired();
  void report(std::string text);

  const std::shared_ptr<Executor> queue_;
  const HostIdentity identity_;
  const std::uint16_t port_;
  const std::shared_ptr<DeviceListenerBackend> backend_;
  const std::shared_ptr<Advertiser> advertiser_;

  std::unique_ptr<DeviceListenerBackend::Listening> listening_;
  std::unique_ptr<AdvertisementHandle> advertisementHandle_;
  std::optional<std::uint16_t> boundPort_;
  std::int64_t generation_ = 0;
  // Changes whenever the running listener is dropped, so its late connections are refused.
  std::int64_t listenerSerial_ = 0;
  std::optional<std::vector<PreSharedKey>> openKeys_;
  std::string advertisedTag_;
  TimerHandle tagTimer_;
  TimerHandle pendingStart_;
};

} // namespace tamberlyn
