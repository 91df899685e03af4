#pragma once
// The virtual microphone as the host uses it: whether the device is present, and an output bound
// to the device's feed that pulls fixed 20 ms buffers of mono 48 kHz float sound from a callback.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlyn {

// An output that could not be opened, with the sound system's status code.
class VirtualMicrophoneError : public std::runtime_error {
public:
  // The output is not bound to the requested device (missing, or another device answered).
  static constexpr int deviceMismatch = -66680;
  // A buffer could not be had (POSIX ENOMEM).
  static constexpr int outOfMemory = 12;

  VirtualMicrophoneError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  int code() const { return code_; }

private:
  int code_;
};

// An open output. Destroying it stops it at once; its pull callback is not called afterwards.
class VirtualMicrophoneOutput {
public:
  virtual ~VirtualMicrophoneOutput() = default;
  // True while the sound system plays the output into the device.
  virtual bool isRunning() const = 0;
};

class VirtualMicrophoneSystem {
public:
  static constexpr double sampleRate = 48'000;
  // One pull: 20 ms.
  static constexpr std::size_t framesPerPull = 960;
  // Fills `destination` with exactly `frames` mono samples. Runs on the output's own thread and
  // must neither block for long nor allocate.
  using Pull = std::function<void(float* destination, std::size_t frames)>;

  virtual ~VirtualMicrophoneSystem() = default;
  // The sound system's id of the input device with `uid`; none when it is not present.
  virtual std::optional<std::uint32_t> deviceID(std::string_view uid) = 0;
  // Opens an output into the device with `uid`; throws VirtualMicrophoneError.
  virtual std::unique_ptr<VirtualMicrophoneOutput> openOutput(std::string_view uid, Pull pull) = 0;
};

} // namespace tamberlyn
