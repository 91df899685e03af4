#pragma once
// A host session's screen-streaming runs: one at a time, each asks the controller which display
// to capture, starts a screen streamer on it and relays its video (paced, in fragments) and the
// computer's sound to the device. A new run cancels the one before and waits for it and its
// streamer to finish, so at most one streamer captures at a time; callbacks of a replaced
// streamer are ignored (its sound excepted).
//
// Confined to the session's network queue: the streamer's callbacks and every completion hop
// there first, each holding this object weakly. The display choice runs on the main queue.
#include "host/core/services/screen_media.h"
#include "host/core/session_quality.h"
#include "kit/protocol/protocol_records.h"
#include "kit/runtime/executor.h"
#include "kit/transport/framed_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class SoundListener;

class ScreenStreaming final : public std::enable_shared_from_this<ScreenStreaming> {
public:
  // Queued screen video above which a frame is refused, and the sound queue's limit.
  static constexpr std::int64_t pacedLimitBytes = 6'000'000;
  static constexpr std::int64_t returnAudioLimitBytes = 200'000;
  // Bytes in the send path before any report that count as congestion.
  static constexpr std::int64_t unreportedCongestionBytes = 1'500'000;

  // Runs on the main queue: (device screen, frame rate, fill request, completion).
  using ChooseDisplay = std::function<void(std::optional<ScreenSize>, std::int64_t, bool,
                                           std::function<void(DisplayManager::PrepareResult)>)>;

  struct Hooks {
    std::function<bool()> authorized;
    std::function<bool()> ended;
    // Sends `hostStatus` with the session's current media status.
    std::function<void()> sendHostStatus;
    // The display choice said whether the fit to the device's screen applied (absent: it did
    // not say); the session stores it for its status. `clearFitsScreen` is true when the fit
    // was asked for and not applied, so the session stops asking.
    std::function<void(std::optional<bool> applied, bool clearFitsScreen)> displayChosen;
    // Whether this process may record the screen (asked when a start fails).
    std::function<bool()> screenRecordingPermitted;
    // Sets the input injector's display (the session hops to its input queue).
    std::function<void(DisplayID)> setInputDisplay;
    // The `streaming` event.
    std::function<void(DisplayID, bool drawsPointer)> onStreaming;
    // Revoke the grant and close after an `error` with this code and message.
    std::function<void(SessionError::Code, const std::string&)> fail;
    // In the login-window role the run records its stage for the agent's watchdog and logs the
    // capture start.
    bool atLoginWindow = false;
    std::function<void(std::string_view)> setLoginWindowStage;
    // The session's sound datagram listener, if it has one.
    std::function<std::shared_ptr<SoundListener>()> soundListener;
    // Whether the device wants the computer's sound (`media.returnAudio`).
    std::function<bool()> wantsReturnAudio;
  };

  // What a run captures, from the session's state when the run starts.
  struct RunParameters {
    std::optional<ScreenSize> screen;
    std::int64_t maxFrameRate = 60;
    bool fitsScreen = false;
    std::int64_t maxVideoDimension = 0;
    bool drawsPointer = false;
    bool remote = false;
  };

  // Counts of the computer's sound sent as datagrams and on the connection.
  struct SoundCounts {
    std::int64_t returnDatagrams = 0;
    std::int64_t returnStream = 0;
  };

  static std::shared_ptr<ScreenStreaming>
  create(std::shared_ptr<Executor> queue, std::shared_ptr<Executor> mainQueue,
         std::shared_ptr<FramedConnection> link, std::shared_ptr<SessionQuality> quality,
         ScreenStreamerFactory makeStreamer, ChooseDisplay chooseDisplay, Hooks hooks);

  // Begins a new run, replacing the current streamer (and its rate control) when there is one.
  // The session has already cleared `displayFitApplied` and sent `hostStatus`.
  void startStreaming(const RunParameters& parameters);
  // The device's `requestKeyframe` for the screen: always reaches the streamer.
  void requestKeyframe();
  // Asks the streamer for a keyframe at most every 0.5 s.
  void askForScreenKeyframe();
  // The session ended: the current run is cancelled and, once it finished, the last streamer is
  // stopped.
  void stop();

  const std::shared_ptr<ScreenStreamer>& streamer() const { return streamer_; }
  bool waitingForScreenKeyframe() const { return waitingForScreenKeyframe_; }
  const SoundCounts& soundCounts() const { return soundCounts_; }
  // A run is between its start and its end.
  bool isRunning() const;

private:
  struct Run;

  ScreenStreaming(std::shared_ptr<Executor> queue, std::shared_ptr<Executor> mainQueue,
                  std::shared_ptr<FramedConnection> link, std::shared_ptr<SessionQuality> quality,
                  ScreenStreamerFactory makeStreamer, ChooseDisplay chooseDisplay, Hooks hooks);

  bool authorized() const { return hooks_.authorized && hooks_.authorized(); }
  bool ended() const { return hooks_.ended && hooks_.ended(); }
  bool live(const std::shared_ptr<ScreenStreamer>& streamer) const;
  void setStage(std::string_view stage) const;
  void installCallbacks(const std::shared_ptr<ScreenStreamer>& streamer);

  // The steps of one run.
  void beginRun(std::shared_ptr<Run> run);
  void chooseDisplay(std::shared_ptr<Run> run);
  void displayChosen(std::shared_ptr<Run> run, DisplayManager::PrepareResult result);
  void captureStarted(std::shared_ptr<Run> run, std::optional<std::string> error);
  void finishCancelled(std::shared_ptr<Run> run);
  void finish(const std::shared_ptr<Run>& run);
  void captureFailed(const std::shared_ptr<Run>& run, const std::string& error);

  // The streamer's callbacks, on the queue.
  void streamerConfigured(const ScreenStreamer::Configuration& configuration);
  void sendScreenPacket(const VideoPacket& packet);
  void macAudio(const AudioPacket& packet);
  void streamerStopped(const std::string& error);

  double now() const;

  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<Executor> mainQueue_;
  const std::shared_ptr<FramedConnection> link_;
  const std::shared_ptr<SessionQuality> quality_;
  const ScreenStreamerFactory makeStreamer_;
  const ChooseDisplay chooseDisplay_;
  Hooks hooks_;

  std::shared_ptr<ScreenStreamer> streamer_;
  std::shared_ptr<Run> run_;
  bool drawsPointer_ = false;
  bool waitingForScreenKeyframe_ = false;
  double lastScreenKeyframeAsk_ = -1.0;
  SoundCounts soundCounts_;
  bool stopped_ = false;
};

} // namespace tamberlyn
