#pragma once
// What one host session uses of its neighbours (screen, input, media and login-window services),
// as small seams the controller fills when it builds a session. Each is optional: an absent seam
// means the service is not there (the login-window role has no camera preview, tests pass only
// what they watch).
#include "kit/protocol/input_event.h"
#include "kit/protocol/json.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/secret_bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class SoundListener;

// This computer as devices see it.
struct HostSessionIdentity {
  std::string id;
  std::string name;
  std::string appVersion;
  std::string model;
};

struct HostSessionServices {
  // Posts one session's remote input; used only on the session's input queue.
  class InputInjector {
  public:
    virtual ~InputInjector() = default;
    virtual void handle(const InputEvent& event) = 0;
    // Releases every button and key still held down.
    virtual void releaseAll() = 0;
  };

  // The device-camera preview, shared by every session.
  class CameraRenderer {
  public:
    virtual ~CameraRenderer() = default;
    // Forgets the picture when `source` is the renderer's current source; true when it did.
    virtual bool clear(const Uuid& source) = 0;
  };

  // Facts the host status reports, read fresh for each `hostStatus`.
  struct StatusFacts {
    std::function<bool()> screenCaptureAllowed;
    std::function<bool()> remoteControlAllowed;
    std::function<bool()> virtualCameraPresent;
    std::function<bool()> virtualMicrophonePresent;
    // The user name the login window last showed (login-window role only).
    std::function<std::optional<std::string>()> lastLoginUserName;
  };

  // The login-window agent's diagnostics around input.
  struct LoginWindowHooks {
    // Starts the stall watchdog of a queue under a name.
    std::function<void(const std::string& name)> startInputWatchdog;
    // Sets the process-wide stage text the watchdog logs.
    std::function<void(const std::string& stage)> setStage;
  };

  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<CameraRenderer> cameraRenderer;
  std::function<void(const VideoPacket&)> cameraSink;
  std::function<void(const AudioPacket&)> microphoneSink;
  StatusFacts status;
  LoginWindowHooks loginWindow;
  // Makes the sound datagram listener of a session (Mac-to-device key, device-to-Mac key); may
  // answer nothing when no socket could be opened.
  std::function<std::shared_ptr<SoundListener>(SecretBytes sendKey, SecretBytes receiveKey)>
      makeSoundListener;
};

} // namespace tamberlyn
