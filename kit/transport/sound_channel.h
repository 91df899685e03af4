#pragma once
// One UDP flow of sound datagrams between the Mac and a device. The channel keeps the flow alive
// with hello and keepalive datagrams, tells the peer whether it is heard, sends audio only while
// both directions work, and hands received audio upward.
//
// Confined to one serial queue: owners call every operation there, and the callbacks run there
// synchronously. The flow's handlers and the tick hold the channel weakly.
#include "kit/crypto/chacha_poly.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/transport/datagram_flow.h"
#include "kit/transport/replay_guard.h"
#include "kit/transport/sound_datagram.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {

class SoundChannel final : public std::enable_shared_from_this<SoundChannel> {
public:
  // How recent the last accepted datagram must be for the peer to count as heard, in seconds.
  static constexpr double usableFor = 1.0;
  static constexpr Duration tickInterval = std::chrono::milliseconds(250);
  // A tick stays quiet when anything was sent this recently, in seconds.
  static constexpr double quietAfterSend = 0.225;
  // The Mac's side ends after longer than this without an accepted datagram, in seconds.
  static constexpr double macSilenceLimit = 10.0;
  // The previous packet rides along with the next one while both together stay this small.
  static constexpr std::size_t repeatSampleBytes = 1000;

  // `queue` must outlive the channel. The flow is not started.
  SoundChannel(std::shared_ptr<DatagramFlow> connection, Executor& queue, SecretBytes sendKey,
               SecretBytes receiveKey, bool isDevice, std::shared_ptr<ReplayGuard> replay);
  // A channel dropped without `cancel()` cancels its flow quietly (no `onClose`).
  ~SoundChannel();
  SoundChannel(const SoundChannel&) = delete;
  SoundChannel& operator=(const SoundChannel&) = delete;

  // What a flow of sound datagrams asks of the network; the device side makes its flow to the
  // Mac's port with these.
  static DatagramParameters parameters();

  // Starts the flow, the receive loop and the 0.25 s tick (the first one at once).
  void start();
  // Sends one Opus packet when the channel is usable; false when nothing was sent, and the
  // caller then sends the audio another way.
  bool send(const AudioPacket& packet);
  // The peer was heard less than `usableFor` ago and its last datagram said it hears us.
  bool isUsable() const;
  // When the last accepted datagram arrived (seconds on the queue's monotonic clock).
  std::optional<double> lastHeardAt() const { return lastHeard_; }
  // Cancels the flow and ends the channel (`onClose` once); nothing when already ended.
  void cancel();

  const std::shared_ptr<DatagramFlow>& connection() const { return connection_; }
  bool isDevice() const { return isDevice_; }
  bool isCancelled() const { return cancelled_; }
  bool peerHearsUs() const { return peerHearsUs_; }
  // Counter of the last datagram sent.
  std::int64_t counter() const { return counter_; }

  // Set by the owner before `start()`.
  std::function<void(std::vector<AudioPacket>)> onAudio;
  std::function<void(SoundChannel&)> onHeard;
  std::function<void(SoundChannel&)> onClose;
  std::function<bool()> dropsIncoming;

  // Lets tests put the channel near the end of its counter range.
  void setCounterForTesting(std::int64_t counter) { counter_ = counter; }

private:
  double now() const;
  void tick();
  void armReceive();
  void received(std::optional<Bytes> content, std::error_code error);
  // Seals and sends one datagram; false when nothing went out.
  bool sendDatagram(SoundDatagram::Kind kind, std::vector<AudioPacket> packets);
  void end();

  std::shared_ptr<DatagramFlow> connection_;
  Executor& queue_;
  std::optional<ChaChaPolyContext> sealer_;
  std::optional<ChaChaPolyContext> opener_;
  bool isDevice_;
  std::int64_t counter_ = 0;
  std::shared_ptr<ReplayGuard> replay_;
  std::optional<double> lastHeard_;
  bool peerHearsUs_ = false;
  std::optional<AudioPacket> previous_;
  // Absent until the first datagram went out (the monotonic clock may start near zero).
  std::optional<double> lastSent_;
  TimerHandle timer_;
  bool cancelled_ = false;
};

} // namespace tamberlyn
