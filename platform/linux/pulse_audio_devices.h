#pragma once
// The sound devices on PulseAudio: a UID is a sink's or source's name, the defaults come from the
// server info, the mute is the sink's mute. A switch of the default source is sent without
// waiting; the next read of the default on the same connection sees its outcome, which is how the
// routing confirms it. Outputs named as hidden (the virtual microphone's feed sink) never count
// as the default output, so the room's speakers are never confused with the feed.
#include "platform/audio_devices.h"
#include "platform/linux/pulse_audio_client.h"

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
  std::optional<Named> named(AudioDeviceID device);

  PulseAudioClient::Options options_;
  std::vector<std::string> hiddenOutputs_;
  std::mutex mutex_;
  std::shared_ptr<PulseAudioClient> client_;
  std::map<std::pair<AudioScope, std::string>, AudioDeviceID> handles_;
  std::map<AudioDeviceID, Named> names_;
  AudioDeviceID nextHandle_ = 1;
};

} // namespace tamberlyn
