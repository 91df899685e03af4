#include "host/audio/mac_microphone.h"


namespace tamberlyn {

std::shared_ptr<AudioMacMicrophone>
AudioMacMicrophone::create(std::shared_ptr<Executor> main, std::shared_ptr<AudioDevices> audio,
                           std::shared_ptr<SettingsStore> defaults, std::string remoteUID) {
  return std::shared_ptr<AudioMacMicrophone>(new AudioMacMicrophone(
      std::move(main), std::move(audio), std::move(defaults), std::move(remoteUID)));
}

AudioMacMicrophone::AudioMacMicrophone(std::shared_ptr<Executor> main,
                                       std::shared_ptr<AudioDevices> audio,
                                       std::shared_ptr<SettingsStore> defaults,
                                       std::string remoteUID)
    : main_(std::move(main)), audio_(std::move(audio)), defaults_(std::move(defaults)),
      remoteUID_(std::move(remoteUID)) {}

void AudioMacMicrophone::restoreAfterLaunch() {
  previousUID_ = defaults_->string(previousUIDKey);
  userOverride_ = false;
  wantsRemote_ = false;
  // An earlier run may have left the virtual microphone selected: treat it as confirmed, so that
  // an input the user picked since counts as their choice.
  selected_ = true;
  retry_.cancel();
  reconcile();
}

void AudioMacMicrophone::setWantsRemote(bool on) {
  if (on && restoring_) {
    // Back during a restore: the virtual microphone must be chosen again even if it still is.
    selected_ = false;
    restoring_ = false;
    mustSupersedeRestore_ = true;
  }
  if (!on)
    userOverride_ = false;
  wantsRemote_ = on;
  retry_.cancel();
  reconcile();
}

void AudioMacMicrophone::reconcile() {
  if (!wantsRemote_ && !previousUID_)
    return;
  const auto device = audio_->defaultInput();
  const auto current = device ? audio_->deviceUID(*device) : std::nullopt;
  if (!current) {
    retryLater();
    return;
  }
  if (wantsRemote_)
    useRemote(*current);
  else
    putPreviousBack(*current);
}

void AudioMacMicrophone::useRemote(const std::string& current) {
  if (userOverride_)
    return;
  // The virtual microphone is not there (yet): wait for it quietly.
  if (!audio_->deviceID(remoteUID_, AudioScope::input)) {
    retryLater();
    return;
  }
  if (!previousUID_) {
    // Already the default: nothing to remember, nothing to put back later.
    if (current == remoteUID_)
      return;
    // Stored before the switch, so that a crash right after it is repaired at the next launch.
    previousUID_ = current;
    defaults_->setString(previousUIDKey, current);
    selected_ = false;
    restoring_ = false;
    selectRemote();
    return;
  }
  if (current == remoteUID_ && !mustSupersedeRestore_) {
    selected_ = true;
    return;
  }
  if (selected_) {
    // The virtual microphone had been the input and now another one is: the user chose it.
    clearPrevious();
    userOverride_ = true;
    return;
  }
  selectRemote();
}

void AudioMacMicrophone::selectRemote() {
  const auto remote = audio_->deviceID(remoteUID_, AudioScope::input);
  if (!remote || audio_->setDefaultInput(*remote) != 0) {
    if (!reportedFailure_) {
      log_.error(selectFailedText);
      reportedFailure_ = true;
    }
    retryLater();
    return;
  }
  mustSupersedeRestore_ = false;
  reportedFailure_ = false;
  // The switch may land later than the request: only the default read back confirms it.
  const auto device = audio_->defaultInput();
  const auto now = device ? audio_->deviceUID(*device) : std::nullopt;
  if (!now) {
    selected_ = false;
    retryLater();
    return;
  }
  selected_ = *now == remoteUID_;
  if (!selected_)
    retryLater();
}

void AudioMacMicrophone::putPreviousBack(const std::string& current) {
  if (restoring_ && current == *previousUID_) {
    clearPrevious();
    return;
  }
  if (current == remoteUID_ || (!selected_ && current == *previousUID_)) {
    restorePrevious();
    return;
  }
  // The user picked another input meanwhile, or a stored input is stale: forget it.
  clearPrevious();
}

void AudioMacMicrophone::restorePrevious() {
  if (!audio_->deviceID(*previousUID_, AudioScope::input)) {
    retryLater();
    return;
  }
  const auto device = audio_->deviceID(*previousUID_, AudioScope::input);
  restoring_ = device && audio_->setDefaultInput(*device) == 0;
  // The next pass confirms the restore or tries again.
  retryLater();
}

void AudioMacMicrophone::clearPrevious() {
  previousUID_.reset();
  defaults_->remove(previousUIDKey);
  selected_ = false;
  restoring_ = false;
  mustSupersedeRestore_ = false;
}

void AudioMacMicrophone::retryLater() {
  retry_ = main_->after(retryDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    self->retry_ = {};
    self->reconcile();
  });
}

} // namespace tamberlyn
