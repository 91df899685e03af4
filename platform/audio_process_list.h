#pragma once
// The sound server's view of which processes record: one entry per recording stream or client
// process, with the name of the application it belongs to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

struct AudioProcess {
  std::optional<std::int64_t> processID;
  // The application's name as the sound server knows it (an executable or application id); empty
  // when unknown.
  std::string identifier;
  // Whether it is taking input right now.
  bool runningInput = false;
  friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

class AudioProcessList {
public:
  virtual ~AudioProcessList() = default;
  // Nothing when the sound server does not answer.
  virtual std::optional<std::vector<AudioProcess>> audioProcesses() = 0;
};

} // namespace tamberlyn
