#pragma once
// The computer's sound devices as the speaker and microphone routing sees them: the default input
// and output, each device's stable text identifier (its UID), and the output mute. Device ids are
// short-lived handles for one pass of work; only UIDs are worth keeping. Nothing here throws: a
// failed read answers nothing, a refused change answers the sound system's status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// A device as the sound system numbers it for now.
using AudioDeviceID = std::uint32_t;

enum class AudioScope { input, output };

class AudioDevices {
public:
  // 0 when the sound system took a change, its (non-zero) status otherwise.
  using Status = std::int32_t;

  virtual ~AudioDevices() = default;

  virtual std::optional<AudioDeviceID> defaultInput() = 0;
  virtual std::optional<AudioDeviceID> defaultOutput() = 0;
  // Asks for `device` as the default input. The switch may finish after this returns: only
  // reading the default input back confirms it.
  [[nodiscard]] virtual Status setDefaultInput(AudioDeviceID device) = 0;

  virtual std::optional<std::string> deviceUID(AudioDeviceID device) = 0;
  // The present device of `scope` with `uid`; nothing when it is not there.
  virtual std::optional<AudioDeviceID> deviceID(std::string_view uid, AudioScope scope) = 0;

  // Whether the output's mute exists and may be changed; false when that cannot be told.
  virtual bool canMute(AudioDeviceID device) = 0;
  // The output's mute; nothing when it cannot be read.
  virtual std::optional<bool> isMuted(AudioDeviceID device) = 0;
  [[nodiscard]] virtual Status setMuted(AudioDeviceID device, bool muted) = 0;
};

} // namespace tamberlyn
