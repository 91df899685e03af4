#pragma once
// Running applications and recording processes held in memory, for tests.
#include "platform/audio_process_list.h"
#include "platform/running_apps.h"

namespace tamberlyn {

class SimRunningApps final : public RunningApps {
public:
  std::vector<RunningApp> apps;
  std::vector<RunningApp> runningApps() override { return apps; }
};

class SimAudioProcessList final : public AudioProcessList {
public:
  // Nothing: the sound server does not answer.
  std::optional<std::vector<AudioProcess>> processes = std::vector<AudioProcess>{};
  std::optional<std::vector<AudioProcess>> audioProcesses() override { return processes; }
};

} // namespace tamberlyn
