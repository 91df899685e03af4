#pragma once
// The Mac's end of the sound datagrams: one UDP listener on a port the system chooses, which
// turns each new flow from the device into a Mac-side `SoundChannel`, keeps at most four of them,
// sends the Mac's audio through the channel that last heard the device and passes the device's
// audio upward. All channels share one replay window, so counters of every flow form one
// sequence and a datagram replayed to another flow is refused.
//
// Confined to one serial queue, shared with all its channels.
#include "kit/runtime/executor.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/transport/datagram_flow.h"
#include "kit/transport/replay_guard.h"
#include "kit/transport/sound_channel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tamberlyn {

class AsioExecutor;

class SoundListener final : public std::enable_shared_from_this<SoundListener> {
public:
  static constexpr std::size_t maxChannels = 4;

  // A listener over `listener`; nothing when `listener` is absent (it could not be made), in
  // which case the host keeps all sound on the stream. `queue` must outlive the listener.
  // `sendKey` is the Mac-to-device sound key, `receiveKey` the device-to-Mac one.
  static std::shared_ptr<SoundListener> create(std::shared_ptr<DatagramListener> listener,
                                               Executor& queue, SecretBytes sendKey,
                                               SecretBytes receiveKey);
  // The same on a real UDP socket on every interface (dual-stack), any port.
  static std::shared_ptr<SoundListener> createUdp(AsioExecutor& queue, SecretBytes sendKey,
                                                  SecretBytes receiveKey);

  SoundListener(std::shared_ptr<DatagramListener> listener, Executor& queue, SecretBytes sendKey,
                SecretBytes receiveKey);
  // A listener dropped without `cancel()` stops its socket and flows quietly.
  ~SoundListener();
  SoundListener(const SoundListener&) = delete;
  SoundListener& operator=(const SoundListener&) = delete;

  void start();
  // Sends through the channel that last heard the device; false when nothing was sent.
  bool send(const AudioPacket& packet);
  // There is a latest channel, it heard the device less than 1 s ago and the device hears it.
  bool isUsable() const;
  // Stops the listener and ends every live channel (each `onClose` once).
  void cancel();

  // Live Mac-side channels, oldest first.
  const std::vector<std::shared_ptr<SoundChannel>>& channels() const { return channels_; }
  // The channel that most recently accepted a datagram.
  const std::shared_ptr<SoundChannel>& latest() const { return latest_; }
  const std::shared_ptr<ReplayGuard>& replay() const { return replay_; }

  // Set before `start()`.
  std::function<void(std::uint16_t port)> onReady;
  std::function<void(std::vector<AudioPacket>)> onAudio;

private:
  void newFlow(std::shared_ptr<DatagramFlow> flow);

  std::shared_ptr<DatagramListener> listener_;
  Executor& queue_;
  SecretBytes sendKey_;
  SecretBytes receiveKey_;
  std::vector<std::shared_ptr<SoundChannel>> channels_;
  std::shared_ptr<SoundChannel> latest_;
  std::shared_ptr<ReplayGuard> replay_ = std::make_shared<ReplayGuard>();
  bool cancelled_ = false;
};

} // namespace tamberlyn
