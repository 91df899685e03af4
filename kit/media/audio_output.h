#pragma once
// Checks that an engine has a usable output before it starts.
#include "kit/media/audio_engine.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace tamberlyn {

class AudioOutputError : public std::runtime_error {
public:
  static constexpr std::string_view domain = "com.vellacourt.tamberlyn.audio";
  static constexpr std::string_view noOutputMessage =
      "No audio output is available. Check the selected speakers or headphones.";
  // The sound system's status for an operation that cannot be done in the current context.
  static constexpr std::int32_t cannotDoInCurrentContext = -10863;

  enum class Case { noOutput, status };
  // `noOutput`: the domain above with code 1; `status`: the sound system's status as the code.
  static AudioOutputError noOutput();
  static AudioOutputError status(std::int32_t code, std::string_view reason);

  Case kind() const { return kind_; }
  std::int32_t code() const { return code_; }

private:
  AudioOutputError(Case kind, std::int32_t code, const std::string& text)
      : std::runtime_error(text), kind_(kind), code_(code) {}
  Case kind_;
  std::int32_t code_;
};

namespace AudioOutput {
// Makes sure the engine plays to an output with a rate and channels; throws AudioOutputError.
void ensureOutput(AudioEngine& engine);
// Checks and wires a stopped engine before it starts; a running one is refused with
// `cannotDoInCurrentContext` and left untouched.
void prepare(AudioEngine& engine);
} // namespace AudioOutput

} // namespace tamberlyn
