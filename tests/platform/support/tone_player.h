#pragma once
// Another program playing a tone into the default sink of the PulseAudio server PULSE_SERVER
// names (header-only): pacat reads a raw float file, so the sound comes from a process other
// than the test's. Stopped by its process id.
#include "tests/platform/support/x_server.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace tamberlyn::test {

class TonePlayer {
public:
  // Plays `seconds` of a sine at `frequency` Hz and `amplitude`, mono 48 kHz.
  TonePlayer(const std::filesystem::path& folder, double frequency = 440, double amplitude = 0.5,
             int seconds = 20) {
    const auto file = folder / "tone.raw";
    {
      std::ofstream out(file, std::ios::binary);
      for (int i = 0; i < 48'000 * seconds; ++i) {
        const auto sample =
            static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / 48'000.0));
        out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
      }
    }
    const std::vector<std::string> argv = {"pacat",        "--playback",   "--format=float32le",
                                           "--rate=48000", "--channels=1", file.string()};
    auto pointers = detail::argvPointers(argv);
    if (posix_spawnp(&pid_, "pacat", nullptr, nullptr, pointers.data(), environ) != 0)
      pid_ = -1;
  }
  ~TonePlayer() {
    if (pid_ > 0)
      detail::stop(pid_);
  }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  bool playing() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

} // namespace tamberlyn::test
