#pragma once
// Plays the device's microphone into the virtual microphone, which meeting apps record. Packets
// land in a 200 ms ring, from the moment the feed is started; an output bound to the virtual
// device pulls 20 ms buffers from it, starting once 40 ms wait (so that a packet a little late
// finds sound still queued) and never from more than the newest 60 ms (so that a stall of the
// sound server or the network leaves no lasting delay). A watchdog on the meeting-devices
// queue keeps one output open while the feed is wanted: it checks every second and reopens a
// stopped output, or retries with back-off while the device is absent. A stop lets the output
// play what it still holds before it closes.
#include "host/core/services/screen_media.h"
#include "kit/media/audio_packet_decoder.h"
#include "kit/runtime/executor.h"
#include "platform/virtual_microphone_system.h"

#include <array>
#include <memory>
#include <mutex>

namespace tamberlyn {

// The ring between the thread that receives microphone packets and the output's pulls.
class MicrophoneSamples {
public:
  static constexpr std::size_t capacity = 9'600; // 200 ms at 48 kHz
  // What a pull waits for before it plays, and at most what it finds queued (the oldest beyond
  // goes): 40 and 60 ms.
  static constexpr std::size_t cushion = 1'920;
  static constexpr std::size_t startLimit = 2'880;

  explicit MicrophoneSamples(AudioPacketDecoder decoder = AudioPacketDecoder{})
      : decoder_(std::move(decoder)) {}

  // Takes mono 48 kHz packets only; a packet that does not fit whole is dropped whole.
  void write(const AudioPacket& packet);
  // Writes decoded mono samples as `write` does after decoding.
  void writeSamples(const float* samples, std::size_t count);
  // Fills `destination` with `count` samples: the unread ones first, then zeros.
  void read(float* destination, std::size_t count);
  // What an output plays: zeros until `cushion` samples wait, then as `read` from no more than
  // the newest `startLimit`; a pull that runs dry waits for the cushion again.
  void pull(float* destination, std::size_t count);
  std::size_t unread() const;

private:
  std::mutex decoderLock_;
  AudioPacketDecoder decoder_;
  mutable std::mutex lock_;
  std::array<float, capacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool playing_ = false;
};

// One open output into the virtual microphone with a fresh ring; closing stops it at once.
class MicrophoneQueueOutput {
public:
  // Throws VirtualMicrophoneError. `samples`, when given, is the ring to play (what arrived
  // while the output was being opened).
  MicrophoneQueueOutput(VirtualMicrophoneSystem& system, std::string_view deviceUID,
                        std::shared_ptr<MicrophoneSamples> samples = nullptr);

  const std::shared_ptr<MicrophoneSamples>& samples() const { return samples_; }
  bool isRunning() const { return output_ && output_->isRunning(); }

private:
  std::shared_ptr<MicrophoneSamples> samples_;
  std::unique_ptr<VirtualMicrophoneOutput> output_;
};

class AudioVirtualMicrophoneFeed final
    : public VirtualMicrophoneFeed,
      public std::enable_shared_from_this<AudioVirtualMicrophoneFeed> {
public:
  static constexpr std::string_view deviceUID = "com.vellacourt.tamberlyn.microphone";
  static constexpr std::string_view logCategory = "meeting-devices";
  static constexpr std::string_view stoppedLine =
      "The virtual microphone output stopped; reopening its device";
  static constexpr std::string_view startedLine = "Started audio output on Tamberlyn Microphone";
  static constexpr std::string_view failedLine =
      "Could not start the virtual microphone output: {}";
  // After a stop the output plays on for what its ring holds plus this (the sound server's own
  // buffer of three pulls and a margin), never longer than the ring's 200 ms plus this.
  static constexpr Duration drainMargin = std::chrono::milliseconds(80);

  // `queue` is the meeting-devices queue.
  static std::shared_ptr<AudioVirtualMicrophoneFeed>
  create(std::shared_ptr<Executor> queue, std::shared_ptr<VirtualMicrophoneSystem> system);

  void start() override;
  void stop() override;
  void write(const AudioPacket& packet) override;

  // The current output's ring; none without an output.
  std::shared_ptr<MicrophoneSamples> currentSamples() const;

private:
  AudioVirtualMicrophoneFeed(std::shared_ptr<Executor> queue,
                             std::shared_ptr<VirtualMicrophoneSystem> system)
      : queue_(std::move(queue)), system_(std::move(system)) {}
  void watch(std::uint64_t generation, int attempt);
  void disposeWriter();
  // Closes the output once it played what it holds, unless a start came meanwhile.
  void drainThenDispose(std::uint64_t generation);

  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<VirtualMicrophoneSystem> system_;
  mutable std::mutex lock_; // guards writer_ and pending_
  std::shared_ptr<MicrophoneQueueOutput> writer_;
  // The ring that takes packets between a start and its output's opening.
  std::shared_ptr<MicrophoneSamples> pending_;
  // Meeting-devices queue only.
  std::uint64_t wanted_ = 0;
  TimerHandle next_;
};

} // namespace tamberlyn
