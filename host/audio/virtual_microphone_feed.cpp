/*
 * Moves the microphone's sound from the receiving thread through a ring into an output that pulls
 * it, and keeps that output open while it is wanted. Packets go to the open output's ring, or to a
 * waiting ring that the next output takes over. Opening, watching and draining run on one queue,
 * where starts and stops raise a generation number that voids timers set before them. The feed's
 * lock guards the pointers; the ring has a lock of its own.
 */
#include "host/audio/virtual_microphone_feed.h"

#include "kit/runtime/log.h"

#include <algorithm>

namespace tamberlyn {

namespace {

const Log& feedLog() {
  static const Log log{std::string(AudioVirtualMicrophoneFeed::logCategory)};
  return log;
}

// The count stops here; the delay has reached its 2 s limit by a count of 5.
constexpr int maxAttempt = 6;

} // namespace

void MicrophoneSamples::write(const AudioPacket& packet) {
  if (packet.channels != 1 || packet.sampleRate != 48'000)
    return;
  std::optional<AudioBuffer> buffer;
  {
    // Decoding has a lock of its own, so a pull does not wait for a decode, just for the copy into
    // the ring.
    std::lock_guard guard(decoderLock_);
    buffer = decoder_.decode(packet);
  }
  if (!buffer || !buffer->hasFormat(48'000, 1))
    return;
  writeSamples(buffer->channel(0), buffer->frameLength());
}

void MicrophoneSamples::writeSamples(const float* samples, std::size_t count) {
  if (count == 0)
    return;
  std::lock_guard guard(lock_);
  // Unread sound is never overwritten: a packet that does not fit is dropped whole.
  if (capacity - count_ < count)
    return;
  // The first free slot, wrapped: with the head at 9,000 and 1,000 unread it is 10,000 % 9,600 =
  // 400.
  std::size_t at = (head_ + count_) % capacity;
  for (std::size_t i = 0; i < count; ++i) {
    ring_[at] = samples[i];
    at = at + 1 == capacity ? 0 : at + 1;
  }
  count_ += count;
}

void MicrophoneSamples::read(float* destination, std::size_t count) {
  std::lock_guard guard(lock_);
  const std::size_t available = std::min(count, count_);
  for (std::size_t i = 0; i < available; ++i)
    destination[i] = ring_[(head_ + i) % capacity];
  std::fill(destination + available, destination + count, 0.0F);
  head_ = (head_ + available) % capacity;
  count_ -= available;
}

// With 1,920 samples waiting and pulls of 960, two pulls play in full. If nothing more came, the
// third finds 0, gives zeros and ends playing, so sound resumes once 1,920 wait again.
void MicrophoneSamples::pull(float* destination, std::size_t count) {
  {
    std::lock_guard guard(lock_);
    if (!playing_) {
      if (count_ < cushion) {
        std::fill(destination, destination + count, 0.0F);
        return;
      }
      playing_ = true;
    }
    // Sound queued while the output opened, or piled up while the sound server did not pull (it
    // played silence meanwhile): only its newest part is played, or everything after it would
    // stay that much late for the rest of the session.
    if (count_ > startLimit) {
      // With 4,800 unread the head skips the oldest 1,920, and 2,880 remain.
      head_ = (head_ + count_ - startLimit) % capacity;
      count_ = startLimit;
    }
    // What is left still plays in this pull, followed by zeros; the wait for the cushion begins
    // with the next one.
    if (count_ < count)
      playing_ = false;
  }
  // Called after the block because `read` takes the same lock, which is not recursive. A write
  // that slips in between can only add samples.
  read(destination, count);
}

std::size_t MicrophoneSamples::unread() const {
  std::lock_guard guard(lock_);
  return count_;
}

MicrophoneQueueOutput::MicrophoneQueueOutput(VirtualMicrophoneSystem& system,
                                             std::string_view deviceUID,
                                             std::shared_ptr<MicrophoneSamples> samples)
    : samples_(samples ? std::move(samples) : std::make_shared<MicrophoneSamples>()) {
  // The callback holds the ring rather than this object, so the ring lives as long as the callback
  // does.
  output_ =
      system.openOutput(deviceUID, [samples = samples_](float* destination, std::size_t frames) {
        samples->pull(destination, frames);
      });
  if (!output_)
    throw VirtualMicrophoneError(VirtualMicrophoneError::deviceMismatch,
                                 "No output was made for the virtual microphone");
}

std::shared_ptr<AudioVirtualMicrophoneFeed>
AudioVirtualMicrophoneFeed::create(std::shared_ptr<Executor> queue,
                                   std::shared_ptr<VirtualMicrophoneSystem> system) {
  return std::shared_ptr<AudioVirtualMicrophoneFeed>(
      new AudioVirtualMicrophoneFeed(std::move(queue), std::move(system)));
}

void AudioVirtualMicrophoneFeed::start() {
  // Packets that come while the output opens wait for it, rather than being lost.
  {
    std::lock_guard guard(lock_);
    if (!writer_ && !pending_)
      pending_ = std::make_shared<MicrophoneSamples>();
  }
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // The new generation also voids a drain still under way, so a start soon after a stop keeps
      // the output that is running.
      ++self->wanted_;
      self->watch(self->wanted_, 0);
    }
  });
}

void AudioVirtualMicrophoneFeed::stop() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Ends the watch as well, so that nothing reopens the output while it drains.
      ++self->wanted_;
      self->next_ = TimerHandle{};
      {
        std::lock_guard guard(self->lock_);
        self->pending_.reset();
      }
      self->drainThenDispose(self->wanted_);
    }
  });
}

void AudioVirtualMicrophoneFeed::drainThenDispose(std::uint64_t generation) {
  std::shared_ptr<MicrophoneQueueOutput> writer;
  {
    std::lock_guard guard(lock_);
    writer = writer_;
  }
  // An output that no longer runs will not play what its ring holds, so there is nothing to wait
  // for.
  if (!writer || !writer->isRunning()) {
    disposeWriter();
    return;
  }
  // The ring's unread sound at 48 samples a millisecond, then the server's own buffer.
  const auto unread = std::chrono::milliseconds(writer->samples()->unread() / 48);
  // With 1,920 unread samples the output closes after 40 + 80 = 120 ms.
  next_ = queue_->after(unread + drainMargin, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (self && generation == self->wanted_)
      self->disposeWriter();
  });
}

// Without an output or a waiting ring the packet is dropped.
void AudioVirtualMicrophoneFeed::write(const AudioPacket& packet) {
  std::shared_ptr<MicrophoneSamples> samples;
  {
    std::lock_guard guard(lock_);
    samples = writer_ ? writer_->samples() : pending_;
  }
  if (samples)
    samples->write(packet);
}

std::shared_ptr<MicrophoneSamples> AudioVirtualMicrophoneFeed::currentSamples() const {
  std::lock_guard guard(lock_);
  return writer_ ? writer_->samples() : nullptr;
}

void AudioVirtualMicrophoneFeed::disposeWriter() {
  std::shared_ptr<MicrophoneQueueOutput> writer;
  {
    std::lock_guard guard(lock_);
    writer = std::move(writer_);
    writer_.reset();
  }
  // Closed outside the lock: closing waits for the sound system.
  writer.reset();
}

void AudioVirtualMicrophoneFeed::watch(std::uint64_t generation, int attempt) {
  if (generation != wanted_)
    return;
  std::shared_ptr<MicrophoneQueueOutput> writer;
  {
    std::lock_guard guard(lock_);
    writer = writer_;
  }
  bool haveWriter = writer && writer->isRunning();
  if (!haveWriter) {
    if (writer)
      feedLog().notice(stoppedLine);
    // This reference would otherwise keep the stopped output alive while its successor opens.
    writer.reset();
    disposeWriter();
    try {
      if (!system_->deviceID(deviceUID))
        throw VirtualMicrophoneError(VirtualMicrophoneError::deviceMismatch,
                                     "The virtual microphone is not present");
      std::shared_ptr<MicrophoneSamples> waiting;
      {
        std::lock_guard guard(lock_);
        waiting = pending_;
      }
      // When `waiting` is empty, as after an output that stopped by itself, the output makes its
      // own ring.
      auto output = std::make_shared<MicrophoneQueueOutput>(*system_, deviceUID, waiting);
      {
        // The ring that waited is the output's now; one that failed to open keeps waiting.
        std::lock_guard guard(lock_);
        // Both change under one lock, so where a ring was waiting, `write` reaches the same one
        // before and after.
        writer_ = std::move(output);
        pending_.reset();
      }
      haveWriter = true;
      feedLog().notice(startedLine);
    } catch (const VirtualMicrophoneError& error) {
      // Only the first failure of a streak is worth a line.
      if (attempt == 0)
        feedLog().error(failedLine, logPublic(std::string(error.what())));
    }
  }
  // An open output is checked again with the count at 0, so its next failure is logged as a first
  // one.
  int nextAttempt = 0;
  Duration delay = std::chrono::seconds(1);
  if (!haveWriter) {
    // Repeated failures wait 400, 800, 1,200 and 1,600 ms, then 2 s each time.
    nextAttempt = std::min(attempt + 1, maxAttempt);
    delay = std::chrono::milliseconds(std::min(2'000, 400 * nextAttempt));
  }
  next_ = queue_->after(delay, [weak = weak_from_this(), generation, nextAttempt] {
    if (auto self = weak.lock())
      self->watch(generation, nextAttempt);
  });
}

} // namespace tamberlyn
