#pragma once
// Sound devices held in memory for tests: devices come and go, the user picks defaults and mutes,
// and each change the routing asks for can be refused or made to land late, as a real sound
// system's switch can. Used from one queue at a time.
#include "platform/audio_devices.h"

#include <functional>
#include <map>
#include <vector>

namespace tamberlyn {

class SimAudioDevices final : public AudioDevices {
public:
  struct Device {
    std::string uid;
    AudioScope scope = AudioScope::output;
    bool muted = false;
    // False for an output whose mute cannot be changed.
    bool settableMute = true;
  };

  // Plugs a device in under a new id (a device plugged in again gets a new one).
  void add(Device device);
  // Unplugs the device; a default it was stays pointing nowhere, as a lost device leaves it.
  void remove(std::string_view uid);
  // The user's own choice of default device.
  void chooseDefault(AudioScope scope, std::string_view uid);
  // The user's own mute switch.
  void setMutedByUser(std::string_view uid, bool muted);

  std::optional<std::string> defaultUID(AudioScope scope) const;
  std::optional<bool> mutedState(std::string_view uid) const;

  // Non-zero: the status the next default-input switches and mute writes answer with, unchanged.
  Status refuseDefaultInput = 0;
  Status refuseMute = 0;
  Status refuseUnmute = 0;
  // A switch of the default input takes effect only at `settle()`.
  bool defaultInputLags = false;
  // Reading the defaults fails.
  bool defaultsUnreadable = false;
  void settle();

  // Runs as each change is asked for, before it is made (tests look at what was stored by then).
  std::function<void()> beforeChange;
  // How many default-input switches and mute writes were asked for.
  int defaultInputWrites = 0;
  int muteWrites = 0;

  std::optional<AudioDeviceID> defaultInput() override;
  std::optional<AudioDeviceID> defaultOutput() override;
  Status setDefaultInput(AudioDeviceID device) override;
  std::optional<std::string> deviceUID(AudioDeviceID device) override;
  std::optional<AudioDeviceID> deviceID(std::string_view uid, AudioScope scope) override;
  bool canMute(AudioDeviceID device) override;
  std::optional<bool> isMuted(AudioDeviceID device) override;
  Status setMuted(AudioDeviceID device, bool muted) override;

private:
  Device* find(AudioDeviceID device);
  const Device* findUID(std::string_view uid) const;
  std::optional<AudioDeviceID> idOf(std::string_view uid) const;
  std::optional<AudioDeviceID> defaultOf(AudioScope scope) const;

  std::map<AudioDeviceID, Device> devices_;
  AudioDeviceID nextID_ = 1;
  std::optional<std::string> defaultInput_;
  std::optional<std::string> defaultOutput_;
  std::optional<std::string> pendingInput_;
};

} // namespace tamberlyn
