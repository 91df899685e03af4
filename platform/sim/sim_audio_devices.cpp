/*
 * Models sound devices as a map from id to device, with the defaults kept as uids rather than ids.
 * A default is turned into an id only when read, so it reads as nothing while its device is
 * unplugged and comes back under the new id once the device is added again. Changes asked for
 * through the AudioDevices interface are counted and can be refused, while the user's own actions
 * write the state directly.
 */
#include "platform/sim/sim_audio_devices.h"

#include <utility>

namespace tamberlyn {

void SimAudioDevices::add(Device device) {
  // Removing first keeps each uid on one device at most, which the lookups by uid rely on.
  remove(device.uid);
  devices_.emplace(nextID_++, std::move(device));
}

void SimAudioDevices::remove(std::string_view uid) {
  std::erase_if(devices_, [uid](const auto& entry) { return entry.second.uid == uid; });
}

// The uid is not checked against the devices; while no device has it, the default reads as
// nothing.
void SimAudioDevices::chooseDefault(AudioScope scope, std::string_view uid) {
  (scope == AudioScope::input ? defaultInput_ : defaultOutput_) = std::string(uid);
}

// Applies even when settableMute is false, and neither counts as a mute write nor runs
// beforeChange.
void SimAudioDevices::setMutedByUser(std::string_view uid, bool muted) {
  for (auto& [id, device] : devices_)
    if (device.uid == uid)
      device.muted = muted;
}

std::optional<std::string> SimAudioDevices::defaultUID(AudioScope scope) const {
  return scope == AudioScope::input ? defaultInput_ : defaultOutput_;
}

std::optional<bool> SimAudioDevices::mutedState(std::string_view uid) const {
  const auto* device = findUID(uid);
  if (!device)
    return std::nullopt;
  return device->muted;
}

void SimAudioDevices::settle() {
  // The exchange empties the pending switch, so a second settle does not undo a choice the user
  // makes in between.
  if (pendingInput_)
    defaultInput_ = std::exchange(pendingInput_, std::nullopt);
}

SimAudioDevices::Device* SimAudioDevices::find(AudioDeviceID device) {
  const auto found = devices_.find(device);
  return found == devices_.end() ? nullptr : &found->second;
}

const SimAudioDevices::Device* SimAudioDevices::findUID(std::string_view uid) const {
  for (const auto& [id, device] : devices_)
    if (device.uid == uid)
      return &device;
  return nullptr;
}

std::optional<AudioDeviceID> SimAudioDevices::idOf(std::string_view uid) const {
  for (const auto& [id, device] : devices_)
    if (device.uid == uid)
      return id;
  return std::nullopt;
}

std::optional<AudioDeviceID> SimAudioDevices::defaultOf(AudioScope scope) const {
  const auto& uid = scope == AudioScope::input ? defaultInput_ : defaultOutput_;
  if (defaultsUnreadable || !uid)
    return std::nullopt;
  return idOf(*uid);
}

std::optional<AudioDeviceID> SimAudioDevices::defaultInput() {
  return defaultOf(AudioScope::input);
}

std::optional<AudioDeviceID> SimAudioDevices::defaultOutput() {
  return defaultOf(AudioScope::output);
}

AudioDevices::Status SimAudioDevices::setDefaultInput(AudioDeviceID device) {
  // Counted before the checks, so refused switches count too. The device is looked up only after
  // beforeChange, so a hook that unplugs it makes the switch fail with -1.
  ++defaultInputWrites;
  if (beforeChange)
    beforeChange();
  const auto* target = find(device);
  if (!target || target->scope != AudioScope::input)
    return -1;
  // A refusal is not used up: it answers each valid switch until it is set back to 0.
  if (refuseDefaultInput != 0)
    return refuseDefaultInput;
  if (defaultInputLags)
    pendingInput_ = target->uid;
  else
    defaultInput_ = target->uid;
  return 0;
}

std::optional<std::string> SimAudioDevices::deviceUID(AudioDeviceID device) {
  const auto* found = find(device);
  if (!found)
    return std::nullopt;
  return found->uid;
}

std::optional<AudioDeviceID> SimAudioDevices::deviceID(std::string_view uid, AudioScope scope) {
  const auto id = idOf(uid);
  if (!id || devices_.at(*id).scope != scope)
    return std::nullopt;
  return id;
}

bool SimAudioDevices::canMute(AudioDeviceID device) {
  const auto* found = find(device);
  return found && found->scope == AudioScope::output && found->settableMute;
}

std::optional<bool> SimAudioDevices::isMuted(AudioDeviceID device) {
  const auto* found = find(device);
  if (!found || found->scope != AudioScope::output)
    return std::nullopt;
  return found->muted;
}

AudioDevices::Status SimAudioDevices::setMuted(AudioDeviceID device, bool muted) {
  ++muteWrites;
  if (beforeChange)
    beforeChange();
  auto* found = find(device);
  if (!found || !found->settableMute)
    return -1;
  // Muting and unmuting have separate refusals, so a test can let the mute through and fail the
  // unmute.
  if (const Status refusal = muted ? refuseMute : refuseUnmute; refusal != 0)
    return refusal;
  found->muted = muted;
  return 0;
}

} // namespace tamberlyn
