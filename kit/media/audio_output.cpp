/*
 * Decides whether an engine can start by looking at its output format, turning an output on when
 * there is none. `prepare` refuses a running engine first and leaves the rest to `ensureOutput`,
 * which also accepts a running engine if its output is usable.
 */
#include "kit/media/audio_output.h"

#include <string>

namespace tamberlyn {

AudioOutputError AudioOutputError::noOutput() {
  return AudioOutputError(Case::noOutput, 1, std::string(noOutputMessage));
}

AudioOutputError AudioOutputError::status(std::int32_t code, std::string_view reason) {
  return AudioOutputError(Case::status, code,
                          "audio status " + std::to_string(code) + ": " + std::string(reason));
}

namespace {
bool usable(const AudioEngine::OutputFormat& format) {
  return format.sampleRate > 0 && format.channels > 0;
}
// The status reported for a refusal that carries none of its own.
constexpr std::int32_t unspecifiedStatus = -1;
} // namespace

void AudioOutput::ensureOutput(AudioEngine& engine) {
  if (usable(engine.outputFormat()))
    return;
  // Outputs are turned on only for a stopped engine, so a running one without an output fails
  // here.
  if (engine.isRunning())
    throw AudioOutputError::noOutput();
  try {
    engine.enableOutput();
  } catch (const AudioEngineError& error) {
    throw AudioOutputError::status(unspecifiedStatus, error.what());
  }
  // The format is asked for again, since enabling may succeed and still leave 0 Hz or 0 channels.
  if (!usable(engine.outputFormat()))
    throw AudioOutputError::noOutput();
}

void AudioOutput::prepare(AudioEngine& engine) {
  if (engine.isRunning())
    throw AudioOutputError::status(AudioOutputError::cannotDoInCurrentContext,
                                   "the engine is running");
  ensureOutput(engine);
}

} // namespace tamberlyn
