#pragma once
// The sound devices on PulseAudio: a UID is a sink's or source's name, the defaults come from the
// server info, the mute is the sink's mute. A switch of the default source is sent without
// waiting; the next read of the default on the same connection sees its outcome, which is how the
// routing confirms it. Outputs named as hidden (the virtual microphone's feed sink) never count
// as the default output, so the room's speakers are never confused with the feed. A device found
// present is remembered until the server reports a sink or source added or removed, so the
// routing's repeated look-ups cost no round trip while nothing comes or goes.
#include "platform/audio_devices.h"
#include "platform/linux/pulse_audio_client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace tamberlyn {

class PulseAudioDevices final : public AudioDevices {
public:
  // Connects on first use and again after the server went away; calls block for at most the
  // client's deadline.
  explicit PulseAudioDevices(PulseAudioClient::Options options,
                             std::vector<std::string> hiddenOutputs = {});

  std::optional<AudioDeviceID> defaultInput() override;
  std::optional<AudioDeviceID> defaultOutput() override;
  Status setDefaultInput(AudioDeviceID device) override;
  std::optional<std::string> deviceUID(AudioDeviceID device) override;
  std::optional<AudioDeviceID> deviceID(std::string_view uid, AudioScope scope) override;
  bool canMute(AudioDeviceID device) override;
  std::optional<bool> isMuted(AudioDeviceID device) override;
  Status setMuted(AudioDeviceID device, bool muted) override;

private:
  struct Named {
    AudioScope scope;
    std::string name;
  };
  std::shared_ptr<PulseAudioClient> client();
  // The handle of a device name; the same name keeps its handle while this object lives.
  AudioDeviceID handle(AudioScope scope, const std::string& name);
  AudioDeviceID handleLocked(AudioScope scope, const std::string& name);
  std::optional<Named> named(AudioDeviceID device);

  PulseAudioClient::Options options_;
  std::vector<std::string> hiddenOutputs_;
  std::mutex mutex_;
  std::shared_ptr<PulseAudioClient> client_;
  std::map<std::pair<AudioScope, std::string>, AudioDeviceID> handles_;
  std::map<AudioDeviceID, Named> names_;
  AudioDeviceID nextHandle_ = 1;
  // Moves on with every sink or source the server adds or removes (on the client's loop thread).
  std::shared_ptr<std::atomic<std::uint64_t>> devicesChanged_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Devices found present, with the value of `devicesChanged_` read before the look-up.
  std::map<std::pair<AudioScope, std::string>, std::uint64_t, std::less<>> present_;
};

} // namespace tamberlyn
