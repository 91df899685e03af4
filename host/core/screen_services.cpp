#include "host/core/screen_services.h"

#include "host/capture/deferred_system_audio.h"
#include "host/capture/encoder_pool.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/opus_sound_source.h"
#include "host/capture/screen_streamer.h"
#include "host/display/display_manager.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_screen_capture.h"
#include "platform/linux/pulse_system_audio.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_display_system.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/paths.h"

namespace tamberlyn {
namespace {

constexpr std::string_view supportFolderName = "Tamberlyn Host";
constexpr std::string_view videoQueueLabel = "com.vellacourt.tamberlyn.capture.video";
constexpr std::string_view grabQueueLabel = "com.vellacourt.tamberlyn.capture.grab";
constexpr std::string_view audioQueueLabel = "com.vellacourt.tamberlyn.capture.audio";

// The capture queues live as long as the process: a streamer's last task may run on them while
// its session goes away, and a queue must never be destroyed on its own thread.
std::shared_ptr<Executor> processQueue(std::string_view label) {
  auto* queue = new ThreadExecutor(std::string(label));
  return std::shared_ptr<Executor>(queue, [](Executor*) {});
}

// The sound server, reached when a stream's sound starts on the audio queue.
std::shared_ptr<SystemAudioCapture> connectedWhenStarted() {
  return std::make_shared<DeferredSystemAudio>(
      []() -> std::shared_ptr<SystemAudioCapture> { return PulseSystemAudio::connect(); });
}

} // namespace

ScreenServices openX11ScreenServices(std::shared_ptr<Executor> mainQueue, bool loginWindow,
                                     const std::optional<std::string>& displayName) {
  ScreenServices services;
  // Probe once: without a server there is nothing to capture.
  if (!X11Connection::open(displayName))
    return services;
  static const auto video = processQueue(videoQueueLabel);
  static const auto audio = processQueue(audioQueueLabel);
  // The screen is grabbed and converted here while the video queue encodes the frame before.
  static const auto grab = processQueue(grabQueueLabel);
  // Each stream's encoder, opened ahead for the next as the last one goes.
  static const auto encoders = EncoderPool::create(video, kitFrameEncoderFactory());
  // The display manager's connection is its own, used on the main queue. Fill Screen's CRTC
  // set-up is kept in the host's support folder, so a crash is undone at the next start.
  if (auto system =
          XRandRDisplaySystem::open(X11Connection::open(displayName),
                                    Paths::current().userApplicationSupport() / supportFolderName))
    services.displayManager = HostDisplayManager::create(std::move(mainQueue), system, system);
  services.encoders = encoders;
  // The capture the last stream used, kept for the next one.
  auto captures = X11CaptureKeeper::create(video, displayName, grab);
  services.makeStreamer = [loginWindow, captures,
                           encoders = encoders]() -> std::shared_ptr<ScreenStreamer> {
    CaptureScreenStreamer::Dependencies deps;
    deps.videoQueue = video;
    deps.audioQueue = audio;
    // Absent when the server went away since: the run then ends with the no-display text.
    deps.capture = captures->take();
    deps.makeEncoder = encoders->factory();
    deps.codec = VideoCodec::hevc;
    // The computer's sound, never at the login window; without a sound server the stream is
    // silent.
    if (!loginWindow)
      deps.sound = OpusSoundSource::create(connectedWhenStarted(), audio);
    return CaptureScreenStreamer::create(std::move(deps));
  };
  return services;
}

ScreenServices openMutterScreenServices(std::shared_ptr<Executor> mainQueue,
                                        std::shared_ptr<MutterDisplayConfig> system,
                                        const std::optional<std::string>& busAddress,
                                        std::shared_ptr<DesktopLockWatch> lock) {
  ScreenServices services;
  if (!system)
    return services;
  static const auto video = processQueue(videoQueueLabel);
  static const auto audio = processQueue(audioQueueLabel);
  static const auto encoders = EncoderPool::create(video, kitFrameEncoderFactory());
  // The host's own display is a virtual monitor of the compositor's, read by `system`.
  services.displayManager = HostDisplayManager::create(std::move(mainQueue), system, system);
  services.encoders = encoders;
  services.makeStreamer = [busAddress, system, lock,
                           encoders = encoders]() -> std::shared_ptr<ScreenStreamer> {
    CaptureScreenStreamer::Dependencies deps;
    deps.videoQueue = video;
    deps.audioQueue = audio;
    // Absent when the compositor went away since: the run then ends with the no-display text.
    deps.capture = MutterScreenCapture::open(video, busAddress, system, lock);
    deps.makeEncoder = encoders->factory();
    deps.codec = VideoCodec::hevc;
    deps.sound = OpusSoundSource::create(connectedWhenStarted(), audio);
    return CaptureScreenStreamer::create(std::move(deps));
  };
  return services;
}

} // namespace tamberlyn
