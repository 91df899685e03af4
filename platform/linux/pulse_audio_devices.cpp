/*
 * Gives sinks and sources small numeric handles by name and answers questions about them over one
 * shared PulseAudio connection. A call that takes a handle turns it back into a name with named(),
 * and those that need the server then go through client(), which reconnects when the old
 * connection is gone. mutex_ guards the connection, the two handle tables and the cache of present
 * devices; it is released before a device query goes to the server. A PulseAudioError ends as an
 * empty result or a negative status.
 */
#include "platform/linux/pulse_audio_devices.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <pulse/def.h>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("audio-devices");
  return instance;
}

// Handles are only held for one pass of work, so a table that somehow grew this large (names
// coming and going all day) may start over.
constexpr std::size_t maxHandles = 1024;

// PulseAudio's codes are positive, so they are negated to keep 0 for success. An error that
// carries code 0 becomes -PA_ERR_UNKNOWN, since it would otherwise read as success.
AudioDevices::Status statusOf(const PulseAudioError& error) {
  return error.code() != 0 ? -error.code() : -PA_ERR_UNKNOWN;
}

} // namespace

PulseAudioDevices::PulseAudioDevices(PulseAudioClient::Options options,
                                     std::vector<std::string> hiddenOutputs)
    : options_(std::move(options)), hiddenOutputs_(std::move(hiddenOutputs)) {}

std::shared_ptr<PulseAudioClient> PulseAudioDevices::client() {
  std::lock_guard guard(mutex_);
  if (client_ && client_->connected())
    return client_;
  // Devices may have come or gone unseen while there was no connection, so the presence cache goes
  // with the old client. The handles stay, because they belong to names and not to a connection.
  client_.reset();
  present_.clear();
  auto fresh = PulseAudioClient::connect(options_);
  // The callback holds the shared counter and not this object, so an event that arrives late has a
  // valid counter to move. A mere change to a device, such as its volume, is not counted and
  // leaves the cache usable.
  fresh->subscribe([changed = devicesChanged_](const PulseAudioClient::Event& event) {
    using F = PulseAudioClient::Facility;
    if ((event.facility == F::sink || event.facility == F::source) &&
        event.kind != PulseAudioClient::EventKind::changed)
      ++*changed;
  });
  client_ = std::move(fresh);
  return client_;
}

AudioDeviceID PulseAudioDevices::handle(AudioScope scope, const std::string& name) {
  std::lock_guard guard(mutex_);
  return handleLocked(scope, name);
}

AudioDeviceID PulseAudioDevices::handleLocked(AudioScope scope, const std::string& name) {
  auto key = std::make_pair(scope, name);
  if (const auto found = handles_.find(key); found != handles_.end())
    return found->second;
  // nextHandle_ is not reset with the tables: after ids 1 to 1024 the next one is 1025. A handle
  // from before the clearing is then unknown to named() and cannot point to another device.
  if (handles_.size() >= maxHandles) {
    handles_.clear();
    names_.clear();
    present_.clear();
  }
  const auto id = nextHandle_++;
  handles_.emplace(std::move(key), id);
  names_.emplace(id, Named{scope, name});
  return id;
}

std::optional<PulseAudioDevices::Named> PulseAudioDevices::named(AudioDeviceID device) {
  std::lock_guard guard(mutex_);
  const auto found = names_.find(device);
  if (found == names_.end())
    return std::nullopt;
  return found->second;
}

std::optional<AudioDeviceID> PulseAudioDevices::defaultInput() {
  try {
    const auto name = client()->serverInfo().defaultSourceName;
    if (name.empty())
      return std::nullopt;
    return handle(AudioScope::input, name);
  } catch (const PulseAudioError& error) {
    log().debug("default input unreadable: {}", logPublic(std::string(error.what())));
    return std::nullopt;
  }
}

std::optional<AudioDeviceID> PulseAudioDevices::defaultOutput() {
  try {
    const auto name = client()->serverInfo().defaultSinkName;
    if (name.empty() || std::ranges::find(hiddenOutputs_, name) != hiddenOutputs_.end())
      return std::nullopt;
    return handle(AudioScope::output, name);
  } catch (const PulseAudioError& error) {
    log().debug("default output unreadable: {}", logPublic(std::string(error.what())));
    return std::nullopt;
  }
}

AudioDevices::Status PulseAudioDevices::setDefaultInput(AudioDeviceID device) {
  const auto target = named(device);
  if (!target || target->scope != AudioScope::input)
    return -PA_ERR_NOENTITY;
  try {
    client()->requestDefaultSource(target->name);
    return 0;
  } catch (const PulseAudioError& error) {
    return statusOf(error);
  }
}

std::optional<std::string> PulseAudioDevices::deviceUID(AudioDeviceID device) {
  auto target = named(device);
  if (!target)
    return std::nullopt;
  return std::move(target->name);
}

std::optional<AudioDeviceID> PulseAudioDevices::deviceID(std::string_view uid, AudioScope scope) {
  try {
    auto connection = client();
    // Read before asking, so that a device coming or going meanwhile leaves the entry stale.
    const auto generation = devicesChanged_->load();
    auto key = std::make_pair(scope, std::string(uid));
    {
      std::lock_guard guard(mutex_);
      // An entry counts only while the counter has the value stored with it: a device found at 7
      // is answered from here until an arrival or removal makes it 8. handleLocked() is used
      // because mutex_ is already held and handle() would lock it again.
      if (const auto known = present_.find(key);
          known != present_.end() && known->second == generation)
        return handleLocked(scope, key.second);
    }
    const auto found =
        scope == AudioScope::output ? connection->sink(uid) : connection->source(uid);
    if (!found)
      return std::nullopt;
    std::lock_guard guard(mutex_);
    // Only a device that was found is remembered; an absent one is asked for again each time.
    present_[key] = generation;
    return handleLocked(scope, found->name);
  } catch (const PulseAudioError& error) {
    log().debug("device lookup failed: {}", logPublic(std::string(error.what())));
    return std::nullopt;
  }
}

// Every sink has a mute the server keeps in software.
bool PulseAudioDevices::canMute(AudioDeviceID device) {
  const auto target = named(device);
  return target && target->scope == AudioScope::output;
}

std::optional<bool> PulseAudioDevices::isMuted(AudioDeviceID device) {
  const auto target = named(device);
  if (!target || target->scope != AudioScope::output)
    return std::nullopt;
  try {
    const auto sink = client()->sink(target->name);
    if (!sink)
      return std::nullopt;
    return sink->mute;
  } catch (const PulseAudioError&) {
    return std::nullopt;
  }
}

AudioDevices::Status PulseAudioDevices::setMuted(AudioDeviceID device, bool muted) {
  const auto target = named(device);
  if (!target || target->scope != AudioScope::output)
    return -PA_ERR_NOENTITY;
  try {
    client()->setSinkMute(target->name, muted);
    return 0;
  } catch (const PulseAudioError& error) {
    return statusOf(error);
  }
}

} // namespace tamberlyn
