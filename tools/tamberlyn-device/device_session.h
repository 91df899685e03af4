#pragma once
// What a device does once its session is up: it takes the screen video (reassembled from
// fragments and opened by its framed connection) and reports how much of it arrived, so the
// host can pace and rate the stream; counts the computer's sound; sends files from a list and
// receives the host's files into a folder; sends a clipboard item; and records what it saw for
// the caller.
//
// Confined to the device's loop, like the connection it works on.
#include "kit/crypto/hash.h"
#include "kit/media/opus_codec.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_picture.h"
#include "kit/media/video_picture_colour.h"
#include "kit/protocol/control_message.h"
#include "kit/protocol/file_receiving.h"
#include "kit/protocol/file_sending.h"
#include "kit/protocol/frame.h"
#include "kit/protocol/input_event.h"
#include "kit/runtime/executor.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class FramedConnection;

// One screen video packet as the device received it.
struct ReceivedVideo {
  std::int64_t presentationMicros = 0;
  bool isKeyframe = false;
  std::int64_t size = 0; // bytes of the serialized packet
  Sha256Digest digest{}; // of the serialized packet
};

// Writes the picture as an RGB PNG file; false when it cannot.
bool savePicturePng(const Picture& picture, const std::filesystem::path& path);

// One file transfer in either direction, once it is over.
struct TransferredFile {
  std::string name;
  std::int64_t size = 0;
  std::optional<std::filesystem::path> path; // where a received file landed
  std::optional<std::string> error;          // why it failed
};

// What the device saw during one session.
struct SessionRecord {
  // Screen video.
  std::int64_t videoPackets = 0;
  std::int64_t keyframes = 0;
  std::int64_t videoBytes = 0;         // serialized packets, as opened
  std::int64_t undecodableVideo = 0;   // payloads that were no video packet
  std::int64_t unsealedMedia = 0;      // media frames that arrived unsealed
  std::int64_t fragmentFrames = 0;     // fragment frames that carried screen video
  std::int64_t screenBytesArrived = 0; // as counted for delivery reports
  std::int64_t deliveryReports = 0;
  std::int64_t keyframeRequests = 0;
  std::deque<ReceivedVideo> recentVideo;      // the last few packets, oldest first
  std::int64_t decodedFrames = 0;             // pictures the device's decoder gave
  std::int64_t undecodedVideo = 0;            // packets the decoder could not take
  std::shared_ptr<const Picture> lastPicture; // the newest decoded picture
  std::vector<StreamConfig> streamConfigs;
  std::vector<StreamQuality> quality;
  // Microphone packets sent (with a microphone tone).
  std::int64_t microphonePackets = 0;
  // The computer's sound on the connection.
  std::int64_t soundPackets = 0;
  std::int64_t soundBytes = 0;
  // The computer's sound as the device decodes it: frames, and the level (RMS, 1 = full scale)
  // of all of it and of the loudest 20 ms packet.
  std::int64_t soundFramesDecoded = 0;
  double soundLevel = 0;
  double loudestSoundPacket = 0;
  double soundSquares = 0; // the sum behind `soundLevel`
  // Files.
  std::vector<TransferredFile> filesSent;
  std::vector<TransferredFile> filesReceived;
  // Clipboard and pointer: the last few clipboard items, oldest first, and how many came.
  std::vector<ClipboardItem> clipboard;
  std::int64_t clipboardItems = 0;
  // Whether a meeting runs on the computer, as the host's status said, each change in order.
  std::vector<bool> meetingOnComputer;
  // Screen capture and control as the host's status said them, each change in order: "ready",
  // or "unavailable (The computer is locked)" with the reason a device shows.
  std::vector<std::string> screenAndControl;
  std::int64_t pointerShapes = 0;
  std::optional<PointerShape> lastPointerShape;
  std::int64_t pointerPositions = 0;
  std::int64_t inputEventsSent = 0;
  std::optional<std::pair<double, double>> lastPointerPosition;
  // The device's camera, when it lends it.
  std::int64_t cameraPackets = 0;
  std::int64_t cameraKeyframes = 0;
  std::int64_t cameraKeyframeRequests = 0;
  // The host's answer to a restart request: it is restarting, or the reason it did not; absent
  // while none came.
  struct RestartAnswer {
    bool restarting = false;
    std::string reason;
  };
  std::optional<RestartAnswer> restart;
};

// How the device presents itself and what it does during a session.
struct SessionOptions {
  // What the device sends and wants; `returnAudio` asks for the computer's sound, `camera` sends
  // a moving test pattern as the device's camera.
  MediaState media;
  NetworkHint network = NetworkHint::local;
  std::optional<ScreenSize> screen = ScreenSize{1280, 800, 2};
  std::int64_t maxFramesPerSecond = 30;
  std::int64_t maxVideoDimension = 1920;
  bool drawsPointer = false;
  // Report received screen bytes, as a device does; off, the host never paces by rate.
  bool reportDelivery = true;
  // Decode the screen video as a device would (the newest picture is kept in the record).
  bool decodeVideo = true;
  // How many of the last video packets `SessionRecord::recentVideo` keeps.
  std::size_t keptVideo = 32;
  // Told of each screen video packet as it arrives, before it is decoded (tools that time the
  // way to a picture tell its arrival from its decoding).
  std::function<void(const VideoPacket&)> videoArrived;
  // Sent one after another once the session is ready.
  std::vector<std::filesystem::path> sendFiles;
  // Where the host's files go; without it the device declines them.
  std::optional<std::filesystem::path> receiveInto;
  FreeSpaceFunction freeSpace = volumeFreeSpace;
  // Sent once the session is ready.
  std::optional<ClipboardItem> clipboard;
  // A sine of this many hertz sent as the device's microphone, mono Opus every 20 ms from the
  // moment the session is ready (`media.microphone` should be on).
  std::optional<double> microphoneToneHz;
  // In place of the tone: the microphone's sample at each frame counted from the session's
  // start, asked on the device's loop as each 20 ms packet is made (benchmarks send impulses).
  std::function<float(std::int64_t frame)> microphoneSignal;
  // Remote input, sent in order once the session is ready (after the clipboard).
  std::vector<InputEvent> input;
  // The input waits for the first decoded picture instead, as a user acts on what the screen
  // shows (a computer locked at the start shows nothing until it is unlocked).
  bool inputAfterPicture = false;
  // Asks the host to restart the computer once it says devices may (a host that does not let
  // them is not asked: it would not answer).
  bool restart = false;
  // Ends the session as soon as it answers true (asked after every event and a few times a
  // second); the stay and the timeout still bound it.
  std::function<bool(const SessionRecord&)> until;
};

class DeviceSession {
public:
  // How often the device reports partial screen progress, and how much new video makes it
  // report at once.
  static constexpr Duration reportInterval = std::chrono::milliseconds(20);
  static constexpr std::int64_t reportBytes = 65536;
  static constexpr Duration filePumpInterval = std::chrono::milliseconds(10);
  // The least time between two keyframe requests.
  static constexpr Duration keyframeRequestInterval = std::chrono::milliseconds(500);
  static constexpr std::string_view noFolderReason = "This device doesn't take files.";
  static constexpr std::string_view restartNotAllowedReason =
      "the host doesn't let devices restart it";
  // How many clipboard items `SessionRecord::clipboard` keeps (each may be megabytes).
  static constexpr std::size_t keptClipboardItems = 32;
  // The camera the device lends: H.264 at this size and rate.
  static constexpr int cameraWidth = 640;
  static constexpr int cameraHeight = 360;
  static constexpr int cameraFramesPerSecond = 15;
  static constexpr std::int64_t cameraBitRate = 1'000'000;
  // Camera frames waiting in the connection beyond this are not added to.
  static constexpr std::int64_t cameraQueueLimit = 1 << 20;

  DeviceSession(Executor& loop, std::shared_ptr<FramedConnection> link, SessionOptions options);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Puts the device's wishes into its hello.
  void describe(ClientHello& hello) const;
  // The session is complete: sends the clipboard, starts the files and the reports.
  void ready();
  // Every frame that arrives; control messages come decoded through `control`.
  void frame(const Frame& frame);
  void control(const ControlMessage& message);
  void mediaArrived(FrameType type, std::int64_t bytes);
  // Sends one input event; false when it does not encode (it is not sent).
  bool sendInput(const InputEvent& event);
  // The link took a media frame of `type`; file sending goes on at once.
  void mediaSent(FrameType type);
  // No file is under way in either direction.
  bool idle() const;
  // Whether the caller's `until` answers true.
  bool done() const;
  // Stops the timers and abandons the transfers still under way (partial files are deleted).
  void stop();

  const SessionRecord& record() const { return record_; }
  // Called after anything that may change `idle` or `done`.
  std::function<void()> onChange;

private:
  void video(const Bytes& payload);
  void startCamera();
  void sendCameraFrame();
  void decode(const VideoPacket& packet);
  void decodeSound(const AudioPacket& packet);
  void sound(const Bytes& payload);
  void report();
  void pumpFiles();
  void sendMicrophone();
  FileReceiver* receiver();
  void changed();

  Executor& loop_;
  std::shared_ptr<FramedConnection> link_;
  SessionOptions options_;
  SessionRecord record_;
  FileSendQueue outgoing_;
  std::unique_ptr<FileReceiver> incoming_;
  bool handlingHostCancel_ = false;
  std::int64_t reported_ = 0;
  // Pieces of the screen payload being reassembled.
  std::int64_t screenPieces_ = 0;
  bool sawKeyframe_ = false;
  std::optional<Duration> lastKeyframeRequest_; // monotonic
  VideoSampleBuilder samples_;
  std::unique_ptr<OpusDecoder> soundDecoder_;
  std::unique_ptr<VideoDecoder> decoder_;
  // The newest decoded picture, which `record_.lastPicture` shares.
  std::shared_ptr<Picture> keptPicture_;
  bool started_ = false;
  bool stopped_ = false;
  bool restartAsked_ = false;
  TimerHandle reportTimer_;
  TimerHandle filePump_;
  std::unique_ptr<VideoEncoder> camera_;
  std::unique_ptr<Picture> cameraPicture_;
  std::int64_t cameraFrame_ = 0;
  TimerHandle cameraTimer_;
  TimerHandle microphoneTimer_;
  std::unique_ptr<OpusEncoder> microphoneEncoder_;
  std::int64_t microphoneFrames_ = 0; // sine frames made so far
};

} // namespace tamberlyn
