#pragma once
// What a host session does with the device's own media and with its requests beside the screen:
// camera video to the preview and the virtual camera (with cumulative delivery reports and
// throttled keyframe requests), microphone audio in presentation order from the connection and
// the sound datagrams, the session side of the sound datagram channel, files both ways with
// throttled progress, restart requests and, at the login window, the sign-in through the
// computer's own screen sharing service with the password typed key by key.
//
// Confined to the session's network queue; timers run there and every completion from another
// queue hops there first, holding this object weakly. Opened passwords live only in wiping
// buffers, never reach a log line and are wiped after their last use.
#include "host/core/services/login_window.h"
#include "host/core/services/screen_media.h"
#include "kit/protocol/control_message.h"
#include "kit/protocol/file_receiving.h"
#include "kit/protocol/file_sending.h"
#include "kit/protocol/frame.h"
#include "kit/protocol/input_event.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/sound_datagram.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamberlyn {

class SoundListener;

// A file transfer's progress or outcome, as the session reports it upward.
struct SessionFileEvent {
  struct Receiving {
    std::string name;
    double fraction = 0;
  };
  struct Received {
    std::string name;
    std::filesystem::path url;
  };
  struct Sending {
    std::string name;
    double fraction = 0;
    std::int64_t remaining = 0;
  };
  struct Sent {
    std::string name;
  };
  struct Failed {
    std::string name;
    std::string reason;
  };
  using Value = std::variant<Receiving, Received, Sending, Sent, Failed>;
  Value value;
};

class SessionMedia final : public std::enable_shared_from_this<SessionMedia> {
public:
  // The text sent when a sealed password cannot be opened or is not UTF-8.
  static constexpr std::string_view passwordDamagedMessage =
      "The password didn't arrive intact. Try again.";
  // The computer's own screen sharing service.
  static constexpr std::uint16_t screenSharingPort = 5900;
  // How long a sign-in may take in all before it ends as closed (the service itself bounds only
  // its wait for the result).
  static constexpr Duration signInTimeLimit = std::chrono::seconds(30);
  // The Return key symbol typed after a password.
  static constexpr std::uint32_t returnKeysym = 0xFF0D;

  // The key symbol of one character that is a single code point, or nothing (characters without
  // one are skipped, and so is every character made of several code points).
  using KeysymForCharacter = std::function<std::optional<std::uint32_t>(char32_t)>;
  // The key symbol of a device key code with or without shift, or nothing.
  using KeysymForKeyCode = std::function<std::optional<std::uint32_t>(std::uint16_t, bool)>;

  struct Configuration {
    Uuid sessionID;
    bool atLoginWindow = false;
    // The camera preview (absent at the login window) and where device media goes.
    std::shared_ptr<SampleBufferLayerRenderer> cameraRenderer;
    // True when the sink waits for a keyframe, which the session then asks the device for.
    std::function<bool(const VideoPacket&)> cameraSink;
    std::function<void(const AudioPacket&)> microphoneSink;
    std::function<std::shared_ptr<SoundListener>(SecretBytes sendKey, SecretBytes receiveKey)>
        makeSoundListener;
    // Made on first use, for the user's Downloads folder.
    std::function<std::unique_ptr<FileReceiver>()> makeFileReceiver;
    ScreenSharingClientFactory makeScreenSharingClient;
    // Both default to the screen sharing key tables (kit/screensharing).
    KeysymForCharacter keysymForCharacter;
    KeysymForKeyCode keysymForKeyCode;
  };

  struct Hooks {
    std::function<bool()> authorized;
    std::function<bool()> ended;
    // Whether restarts from devices are allowed on this computer.
    std::function<bool()> restartAllowed;
    // Opens a value the device sealed with the connection's keys; throws when it cannot.
    std::function<Bytes(ByteView)> openSealed;
    std::function<void(SessionFileEvent)> onFile;
    // The `restartRequested` event: the disk password (UTF-8) or nothing for a plain restart.
    std::function<void(std::optional<SecretBytes>)> onRestartRequested;
  };

  struct SoundCounts {
    std::int64_t microphoneDatagrams = 0;
    std::int64_t microphoneStream = 0;
  };

  static std::shared_ptr<SessionMedia> create(std::shared_ptr<Executor> queue,
                                              std::shared_ptr<FramedConnection> link,
                                              Duration started, Configuration configuration,
                                              Hooks hooks);
  ~SessionMedia();
  SessionMedia(const SessionMedia&) = delete;
  SessionMedia& operator=(const SessionMedia&) = delete;

  // --- frames and connection callbacks ---
  void cameraVideo(ByteView payload);
  void microphoneAudio(ByteView payload);
  void fileData(ByteView payload);
  // The connection's `onMediaArrived`.
  void mediaArrived(FrameType type, std::int64_t bytes);
  // The link took a media frame of `type`; file sending goes on at once.
  void mediaSent(FrameType type);

  // --- control messages ---
  // `fileStart`, `fileEnd` and `fileCancel`; false for any other message.
  bool fileMessage(const ControlMessage& message);
  void restartMac();
  void restartMacUnlocking(const Bytes& sealedPassword);
  // `loginWindowSignIn` (types the password) and `loginWindowConnect`.
  void signIn(const std::string& username, const Bytes& sealedPassword, bool typesPassword);

  // One input event through the signed-in screen sharing client; false when there is none (the
  // session then posts the event itself).
  bool sendToScreenSharing(const InputEvent& event);

  // --- session operations ---
  // Opens the sound datagram channel (once, while the hello is accepted).
  void startSoundListener(SecretBytes sendKey, SecretBytes receiveKey);
  void sendFiles(const std::vector<std::filesystem::path>& urls);
  void restartFailed(std::optional<std::string> text);
  void sendRestarting();
  // The session ended: timers stop, outgoing files are cancelled, partial incoming files are
  // deleted, the listener and the screen sharing client close and a pending password is wiped.
  // `returnDatagrams` and `returnStream` count the computer's sound for the summary line.
  void stop(std::int64_t returnDatagrams = 0, std::int64_t returnStream = 0);

  // --- state ---
  const std::shared_ptr<SoundListener>& sound() const { return sound_; }
  const std::shared_ptr<ScreenSharingClient>& screenSharing() const { return screenSharing_; }
  const SoundCounts& soundCounts() const { return soundCounts_; }
  std::uint8_t screenSharingButtons() const { return screenSharingButtons_; }
  std::int64_t cameraBytesReceived() const { return cameraBytesReceived_; }
  bool isFilePumpRunning() const { return filePump_.isArmed(); }
  FileSendQueue& fileQueue() { return fileQueue_; }

private:
  struct PendingKeys;

  SessionMedia(std::shared_ptr<Executor> queue, std::shared_ptr<FramedConnection> link,
               Duration started, Configuration configuration, Hooks hooks);

  bool authorized() const { return hooks_.authorized && hooks_.authorized(); }
  bool ended() const { return hooks_.ended && hooks_.ended(); }
  double now() const;
  void send(const ControlMessage& message);
  void askForCameraKeyframe();
  void reportCameraDelivery();
  void deliverMicrophone(std::vector<AudioPacket> packets);
  FileReceiver* fileReceiver();
  void startFilePump();
  void pumpFiles();
  void outgoingProgress(const std::optional<FileSendQueue::Progress>& progress);
  void incomingProgress(const FileOffer& offer, std::int64_t received);
  void raiseFile(SessionFileEvent::Value event);
  // The opened password, or nothing when it does not open or is not UTF-8.
  std::optional<SecretBytes> openPassword(const Bytes& sealed) const;
  void signedIn(const std::shared_ptr<ScreenSharingClient>& client,
                std::optional<std::string> error, std::optional<SecretBytes> password);
  void typeNextKey();

  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<FramedConnection> link_;
  const Duration started_;
  Configuration configuration_;
  Hooks hooks_;

  std::optional<double> lastCameraKeyframeRequest_;
  std::int64_t cameraBytesReceived_ = 0;
  std::int64_t cameraBytesReported_ = 0;
  TimerHandle cameraReportTimer_;
  std::shared_ptr<SoundListener> sound_;
  SoundOrder microphoneOrder_;
  SoundCounts soundCounts_;
  FileSendQueue fileQueue_;
  TimerHandle filePump_;
  std::unique_ptr<FileReceiver> fileReceiver_;
  double lastFileReport_ = 0;
  std::shared_ptr<ScreenSharingClient> screenSharing_;
  // The client whose sign-in is under way; kept alive until its completion.
  std::shared_ptr<ScreenSharingClient> connecting_;
  std::uint8_t screenSharingButtons_ = 0;
  double screenSharingX_ = 0.5;
  double screenSharingY_ = 0.5;
  std::unique_ptr<PendingKeys> pendingKeys_;
  TimerHandle keyTimer_;
  TimerHandle signInTimer_;
  bool stopped_ = false;
};

} // namespace tamberlyn
