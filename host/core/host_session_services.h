#pragma once
// What one host session uses of its neighbours, filled by the controller when it builds the
// session. An absent member means the service is not there (the login-window role has no camera
// preview; tests pass only what they watch).
#include "host/core/services/components.h"
#include "host/core/services/login_window.h"
#include "host/core/services/screen_media.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/secret_bytes.h"
#include "platform/privacy_permissions.h"

#include <functional>
#include <memory>
#include <string_view>

namespace tamberlyn {

class SoundListener;

struct HostSessionServices {
  // Posts this session's input; used only on the session's input queue.
  std::shared_ptr<InputInjector> injector;
  // The controller's camera preview, shared by every session.
  std::shared_ptr<SampleBufferLayerRenderer> cameraRenderer;
  // Where device camera video and microphone audio go (the virtual devices' feeds).
  // True when the virtual camera waits for a keyframe.
  std::function<bool(const VideoPacket&)> cameraSink;
  std::function<void(const AudioPacket&)> microphoneSink;
  // Read fresh for every host status.
  std::shared_ptr<PrivacyPermissions> permissions;
  std::shared_ptr<VirtualDeviceInstaller> virtualDevices;
  // The login-window agent's watchdog and diagnostics.
  std::shared_ptr<LoginAccessService> loginAccess;
  // Sets the agent's process-wide stage text, which its watchdog logs when a queue is stuck.
  std::function<void(std::string_view stage)> setLoginWindowStage;
  // Makes the sound datagram listener of a session (computer-to-device key, device-to-computer
  // key); may answer nothing when no socket could be opened.
  std::function<std::shared_ptr<SoundListener>(SecretBytes sendKey, SecretBytes receiveKey)>
      makeSoundListener;
  // Makes the streamer of each streaming run; without it the session sends no screen.
  ScreenStreamerFactory makeStreamer;
  // The computer's own screen sharing service, for the login-window sign-in.
  ScreenSharingClientFactory makeScreenSharingClient;
  // The main thread, where the display is chosen; absent: chosen on the network queue.
  std::shared_ptr<Executor> mainQueue;
};

} // namespace tamberlyn
