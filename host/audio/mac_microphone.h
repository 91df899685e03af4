#pragma once
// While the active session lends the device's microphone, the computer's default input is the
// virtual microphone, so every recording app hears the device; afterwards the input chosen before
// comes back. The user stays in charge: an input they pick meanwhile wins and is left alone. The
// previous input's UID is stored before the switch and survives a crash. Lives on the queue it is
// given (the main one, or one of its own).
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/log.h"
#include "platform/audio_devices.h"
#include "platform/settings_store.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class AudioMacMicrophone final : public MacMicrophone,
                                 public std::enable_shared_from_this<AudioMacMicrophone> {
public:
  static constexpr std::string_view previousUIDKey = "remoteMicrophonePreviousInputUID";
  static constexpr Duration retryDelay = std::chrono::milliseconds(250);
  static constexpr std::string_view logCategory = "microphone-route";
  static constexpr std::string_view selectFailedText =
      "Could not select the remote microphone; waiting to retry";

  static std::shared_ptr<AudioMacMicrophone> create(std::shared_ptr<Executor> main,
                                                    std::shared_ptr<AudioDevices> audio,
                                                    std::shared_ptr<SettingsStore> defaults,
                                                    std::string remoteUID);
  ~AudioMacMicrophone() override = default;

  void restoreAfterLaunch() override;
  void setWantsRemote(bool on) override;
  // Brings the default input in line with what is wanted; retries every quarter second while it
  // cannot.
  void reconcile() override;

  std::optional<std::string> previousUID() const { return previousUID_; }
  // The virtual microphone has been read back as the default input.
  bool selected() const { return selected_; }
  bool userOverride() const { return userOverride_; }
  bool retryPending() const { return retry_.isArmed(); }

private:
  AudioMacMicrophone(std::shared_ptr<Executor> main, std::shared_ptr<AudioDevices> audio,
                     std::shared_ptr<SettingsStore> defaults, std::string remoteUID);
  void useRemote(const std::string& current);
  void selectRemote();
  void putPreviousBack(const std::string& current);
  void restorePrevious();
  void clearPrevious();
  void retryLater();

  std::shared_ptr<Executor> main_;
  std::shared_ptr<AudioDevices> audio_;
  std::shared_ptr<SettingsStore> defaults_;
  std::string remoteUID_;
  Log log_{std::string(logCategory)};
  std::optional<std::string> previousUID_;
  bool wantsRemote_ = false;
  bool selected_ = false;
  bool restoring_ = false;
  bool mustSupersedeRestore_ = false;
  bool userOverride_ = false;
  bool reportedFailure_ = false;
  TimerHandle retry_;
};

} // namespace tamberlyn
