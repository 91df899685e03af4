/*
 * Mutes the default output while that is wanted and afterwards unmutes the same device, found by
 * its UID even if the default has moved. A held mutedUID_ means an unmute is still owed; its
 * stored copy lets restoreAfterLaunch settle what an earlier run left. Restoring goes in passes
 * spaced by retryLater: one requests the unmute, a later one reads the device back and only then
 * forgets the UID.
 */
#include "host/audio/mac_speakers.h"

#include <charconv>

namespace tamberlyn {

std::shared_ptr<AudioMacSpeakers>
AudioMacSpeakers::create(std::shared_ptr<Executor> main, std::shared_ptr<AudioDevices> audio,
                         std::shared_ptr<SettingsStore> defaults) {
  return std::shared_ptr<AudioMacSpeakers>(
      new AudioMacSpeakers(std::move(main), std::move(audio), std::move(defaults)));
}

AudioMacSpeakers::AudioMacSpeakers(std::shared_ptr<Executor> main,
                                   std::shared_ptr<AudioDevices> audio,
                                   std::shared_ptr<SettingsStore> defaults)
    : main_(std::move(main)), audio_(std::move(audio)), defaults_(std::move(defaults)) {}

void AudioMacSpeakers::setWantsMute(bool on) {
  wantsMute_ = on;
  retryTask_.cancel();
  awaitingRestore_ = false;
  if (on)
    mute();
  else
    restore();
}

void AudioMacSpeakers::restoreAfterLaunch() {
  mutedUID_ = defaults_->string(mutedUIDKey);
  wantsMute_ = false;
  retryTask_.cancel();
  awaitingRestore_ = false;
  restore();
}

// Stops the retries but neither unmutes nor forgets the UID, which stays stored for
// restoreAfterLaunch.
void AudioMacSpeakers::prepareForQuit() {
  wantsMute_ = false;
  retryTask_.cancel();
  awaitingRestore_ = false;
}

void AudioMacSpeakers::mute() {
  // Still holding a device muted: assert its mute again, wherever the default went since.
  if (mutedUID_) {
    if (const auto device = audio_->deviceID(*mutedUID_, AudioScope::output))
      (void)audio_->setMuted(*device, true);
    // One device is held at a time: with A muted and the default moved to B, asking again mutes A
    // and leaves B alone.
    return;
  }
  const auto device = audio_->defaultOutput();
  if (!device || !audio_->canMute(*device))
    return;
  // Muted by the user already (or unreadable): not ours to unmute later.
  const auto muted = audio_->isMuted(*device);
  if (!muted || *muted)
    return;
  const auto uid = audio_->deviceUID(*device);
  if (!uid)
    return;
  // Stored before the change, so that a crash right after it is repaired at the next launch.
  mutedUID_ = uid;
  defaults_->setString(mutedUIDKey, *uid);
  // A refused mute leaves nothing to undo; a UID kept here would later unmute a device this class
  // never muted.
  if (audio_->setMuted(*device, true) != 0)
    forgetMuted();
}

void AudioMacSpeakers::restore() {
  if (wantsMute_ || !mutedUID_)
    return;
  const auto device = audio_->deviceID(*mutedUID_, AudioScope::output);
  // An absent device keeps its UID, so the unmute still happens when it comes back.
  if (!device) {
    reportPending(std::string(deviceMissingText));
    retryLater();
    return;
  }
  // Checked only after an accepted request. A device that still reads as muted, or cannot be read,
  // falls through to another unmute.
  if (awaitingRestore_) {
    if (const auto muted = audio_->isMuted(*device); muted && !*muted) {
      forgetMuted();
      awaitingRestore_ = false;
      reportedFailure_ = false;
      log_.notice(restoredText);
      return;
    }
  }
  const auto status = audio_->setMuted(*device, false);
  awaitingRestore_ = status == 0;
  if (status != 0) {
    char number[16];
    const auto end = std::to_chars(number, number + sizeof number, status).ptr;
    reportPending(std::string(restoreFailedText) + std::string(number, end) + ")");
  }
  // Needed after success too, since the next pass is what confirms it.
  retryLater();
}

void AudioMacSpeakers::forgetMuted() {
  mutedUID_.reset();
  defaults_->remove(mutedUIDKey);
}

void AudioMacSpeakers::reportPending(const std::string& text) {
  // Reported once, however many passes fail; a confirmed restore clears the flag.
  if (reportedFailure_)
    return;
  reportedFailure_ = true;
  log_.error(pendingFormat, logPublic(text));
}

void AudioMacSpeakers::retryLater() {
  retryTask_ = main_->after(retryDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->wantsMute_)
      return;
    self->retryTask_ = {};
    self->restore();
  });
}

} // namespace tamberlyn
