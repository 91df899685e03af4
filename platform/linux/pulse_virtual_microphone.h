#pragma once
// The virtual microphone on PulseAudio: a mono float 48 kHz null sink takes the feed, and a remap
// source on that sink's monitor is the microphone that recording apps see. Installing loads
// exactly these two modules and removing unloads exactly those; the outputs are playback streams
// pinned to the feed sink, so that they never wander to the speakers when the sink goes away.
#include "platform/linux/pulse_audio_client.h"
#include "platform/virtual_microphone_system.h"

#include <mutex>

namespace tamberlyn {

class PulseVirtualMicrophone final : public VirtualMicrophoneSystem {
public:
  static constexpr std::string_view microphoneUID = "com.vellacourt.tamberlyn.microphone";
  static constexpr std::string_view microphoneName = "Tamberlyn Microphone";
  static constexpr std::string_view feedSinkName = "com.vellacourt.tamberlyn.microphone.feed";
  static constexpr std::string_view feedSinkDescription = "Tamberlyn Microphone Feed";

  // The modules one install loaded, in load order.
  struct Modules {
    std::uint32_t feedSink = 0;
    std::uint32_t microphone = 0;
  };

  explicit PulseVirtualMicrophone(PulseAudioClient::Options options = {})
      : options_(std::move(options)) {}

  // The two modules and their arguments, shared by the loads here and the sound servers'
  // start-up files that load them for every later session.
  static constexpr std::string_view feedSinkModule = "module-null-sink";
  static constexpr std::string_view microphoneModule = "module-remap-source";
  static std::string feedSinkArguments();
  static std::string microphoneArguments();

  // Loads the two modules unless the microphone source exists already (a start-up file loaded
  // them); true when it loaded them. Throws PulseAudioError.
  static bool installUnlessPresent(PulseAudioClient& client);
  // Unloads the modules that made the microphone source and its feed sink, whoever loaded them;
  // nothing when neither exists. Throws PulseAudioError.
  static void removeLoaded(PulseAudioClient& client);

  // Loads the feed sink and the microphone source on `client`'s server; throws PulseAudioError
  // (a half-done install is undone). The server's default output stays what it was.
  static Modules install(PulseAudioClient& client);
  // Unloads the two modules `install` loaded; throws PulseAudioError.
  static void remove(PulseAudioClient& client, const Modules& modules);

  // The remap source's index when it exists.
  std::optional<std::uint32_t> deviceID(std::string_view uid) override;
  // A playback stream on the feed sink of the device `uid` (its sink is `uid` + ".feed").
  std::unique_ptr<VirtualMicrophoneOutput> openOutput(std::string_view uid, Pull pull) override;

  class Output;

private:
  std::shared_ptr<PulseAudioClient> client();

  PulseAudioClient::Options options_;
  std::mutex mutex_;
  std::shared_ptr<PulseAudioClient> client_;
};

} // namespace tamberlyn
