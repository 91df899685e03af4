#pragma once
// The recording streams of the PulseAudio server (source outputs): the recording process's id,
// its executable (or application id when the executable is not given), and whether it records
// now (a corked stream does not). Property values are bounded; an overlong one counts as absent.
// Connects on first use and again after the server went away; a server that does not answer is
// "nothing". Call it from one queue, never from the sound server's own thread.
#include "platform/audio_process_list.h"
#include "platform/linux/pulse_audio_client.h"

#include <memory>

namespace tamberlyn {

class PulseAudioProcessList final : public AudioProcessList {
public:
  explicit PulseAudioProcessList(PulseAudioClient::Options options);

  std::optional<std::vector<AudioProcess>> audioProcesses() override;

private:
  PulseAudioClient::Options options_;
  std::shared_ptr<PulseAudioClient> client_;
};

} // namespace tamberlyn
