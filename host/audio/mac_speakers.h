#pragma once
// Mutes the computer's default output while a device plays the computer's sound, and unmutes
// exactly the device it muted afterwards, even after the default output changed or a crash: the
// muted device's UID is stored before the mute is written and forgotten only once an unmute has
// been read back. An output the user had muted is left alone. Lives on the main queue.
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/log.h"
#include "platform/audio_devices.h"
#include "platform/settings_store.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class AudioMacSpeakers final : public MacSpeakers,
                               public std::enable_shared_from_this<AudioMacSpeakers> {
public:
  static constexpr std::string_view mutedUIDKey = "mutedOutputDeviceUID";
  static constexpr Duration retryDelay = std::chrono::milliseconds(250);
  static constexpr std::string_view logCategory = "speakers";
  static constexpr std::string_view pendingFormat = "Local speaker restoration pending: {}";
  static constexpr std::string_view deviceMissingText =
      "waiting for the muted output device to return";
  static constexpr std::string_view restoreFailedText = "CoreAudio restore failed (";
  static constexpr std::string_view restoredText =
      "Restored this computer's local speakers after remote audio stopped";

  static std::shared_ptr<AudioMacSpeakers> create(std::shared_ptr<Executor> main,
                                                  std::shared_ptr<AudioDevices> audio,
                                                  std::shared_ptr<SettingsStore> defaults);
  ~AudioMacSpeakers() override = default;

  void restoreAfterLaunch() override;
  void setWantsMute(bool on) override;
  // Unmutes the device this object muted, once its unmute is confirmed; retries every quarter
  // second while the device is missing or refuses.
  void restore() override;
  void prepareForQuit() override;

  std::optional<std::string> mutedUID() const { return mutedUID_; }
  bool retryPending() const { return retryTask_.isArmed(); }

private:
  AudioMacSpeakers(std::shared_ptr<Executor> main, std::shared_ptr<AudioDevices> audio,
                   std::shared_ptr<SettingsStore> defaults);
  void mute();
  void forgetMuted();
  void reportPending(const std::string& text);
  void retryLater();

  std::shared_ptr<Executor> main_;
  std::shared_ptr<AudioDevices> audio_;
  std::shared_ptr<SettingsStore> defaults_;
  Log log_{std::string(logCategory)};
  std::optional<std::string> mutedUID_;
  bool wantsMute_ = false;
  bool awaitingRestore_ = false;
  bool reportedFailure_ = false;
  TimerHandle retryTask_;
};

} // namespace tamberlyn
