#pragma once
// What the host core uses of the screen, input and media subsystem: the display manager, the
// screen streamer, input injection, the meeting and text-focus monitors, the computer's speaker
// and microphone routing, the feeds into the virtual camera and microphone, the microphone monitor
// and the device-camera preview. The real subsystems implement these later; tests use the
// recording fakes in tests/host/core/support.
#include "kit/protocol/input_event.h"
#include "kit/protocol/json.h"
#include "kit/protocol/media_packet.h"
#include "kit/protocol/protocol_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamberlyn {

// A display as the system numbers it.
using DisplayID = std::uint32_t;

// Whether a session shows a separate virtual screen or one of the computer's own.
enum class SessionDisplayMode { main, separate };

// The display manager: the virtual display and the list of physical monitors. Main thread.
class DisplayManager {
public:
  struct Monitor {
    std::string id; // vendor, model and serial numbers in decimal joined by hyphens
    std::string name;
    DisplayID displayID = 0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
  };
  // What to capture: the display (absent for the main display) and whether filling applied.
  struct PreparedDisplay {
    std::optional<DisplayID> displayID;
    bool fillsScreen = false;
    friend bool operator==(const PreparedDisplay&, const PreparedDisplay&) = default;
  };
  // The prepared display, nothing, or the text of a failure; passed to the session unchanged.
  using PrepareResult = std::variant<std::optional<PreparedDisplay>, std::string>;

  virtual ~DisplayManager() = default;
  // The physical displays (the app's virtual displays excluded), the main display first; empty
  // when the list cannot be read.
  virtual std::vector<Monitor> monitors() const = 0;
  // Whether `monitors` may be called on any queue (its display system answers over a connection
  // that takes callers from any thread); otherwise only on the main queue.
  virtual bool monitorsReadAnywhere() const { return false; }
  // Creates or resizes the virtual display or picks a monitor; `completion` runs on the main
  // thread.
  virtual void prepareDisplay(SessionDisplayMode mode, std::optional<std::string> monitorID,
                              std::optional<ScreenSize> deviceScreen, std::int64_t frameRate,
                              bool fill, std::function<void(PrepareResult)> completion) = 0;
  // Every display still mirroring the virtual display stops mirroring.
  virtual void releaseMirroring() = 0;
  virtual bool hasVirtualDisplay() const = 0;
  // Whether a separate screen can be made for a device at all.
  virtual bool supportsVirtualDisplay() const { return false; }
  // Removes the extra screen.
  virtual void releaseVirtualDisplay() = 0;
};

// One streaming run: captures one display and the computer's sound and encodes them. The owner
// sets the callbacks before `start`; each runs on the streamer's own capture queues.
class ScreenStreamer {
public:
  struct Configuration {
    std::int64_t width = 0;
    std::int64_t height = 0;
    VideoCodec codec = VideoCodec::hevc;
    std::optional<DisplayID> displayID;
    friend bool operator==(const Configuration&, const Configuration&) = default;
  };
  struct Callbacks {
    // Each time a video encoder is made: at start and after every `setScale`.
    std::function<void(const Configuration&)> configuration;
    std::function<void(const VideoPacket&)> video;
    std::function<void(const AudioPacket&)> audio; // Opus, the computer's sound
    // The system stopped the capture.
    std::function<void(const std::string& error)> stopped;
  };
  // Called once with the derived bit rate; its result is the first encoder rate.
  using BitRateAdjuster = std::function<std::int64_t(std::int64_t)>;

  // The text of a start that finds no display to share.
  static constexpr std::string_view noDisplayMessage =
      "This computer has no display to share. A computer without a monitor needs a display or a "
      "virtual display.";

  virtual ~ScreenStreamer() = default;
  virtual void setCallbacks(Callbacks callbacks) = 0;
  // Starts capture; `completion` gets nothing on success (the configuration callback has run
  // once by then) or the failure's text. `maxSide` 0 means no limit; no display means the main.
  virtual void start(std::int64_t maxSide, std::optional<DisplayID> display,
                     std::int64_t maxFrameRate, bool showsCursor, BitRateAdjuster adjuster,
                     std::function<void(std::optional<std::string> error)> completion) = 0;
  // Stops capture and drops the encoder; never fails.
  virtual void stop(std::function<void()> completion) = 0;
  // The uncapped rate derived from the capture size and frame rate, after a successful start.
  virtual std::int64_t maximumBitRate() const = 0;
  virtual void setBitRate(std::int64_t bitRate) = 0;
  virtual void setScale(double scale) = 0;
  virtual void setHolding(bool holding) = 0;
  virtual void requestKeyframe() = 0;
};

// Makes the streamer of one streaming run.
using ScreenStreamerFactory = std::function<std::shared_ptr<ScreenStreamer>()>;

// Posts one session's remote input as system events; used only on the session's input queue.
class InputInjector {
public:
  virtual ~InputInjector() = default;
  // The display whose bounds map normalised pointer coordinates; 0 stands for the main display.
  virtual void setDisplayID(DisplayID display) = 0;
  // Posts one event, which reaches the system at once.
  virtual void handle(const InputEvent& event) = 0;
  // Posts one event of several handled in a row: they may wait in a buffer until `flush`, so a
  // burst reaches the system in one write. By default each reaches it at once.
  virtual void handleInBatch(const InputEvent& event) { handle(event); }
  virtual void flush() {}
  // Releases every button and key still held down and clears the modifiers.
  virtual void releaseAll() = 0;
};

using InputInjectorFactory = std::function<std::shared_ptr<InputInjector>()>;

// Tells whether a meeting runs on the computer; polls on its own queue while enabled.
class MeetingDetector {
public:
  virtual ~MeetingDetector() = default;
  // Called from the detector's queue whenever its answer changes.
  virtual void setOnChange(std::function<void(bool meetingRuns)> onChange) = 0;
  virtual void setEnabled(bool enabled) = 0;
};

// Follows the focused text field of one display; the callback runs on the monitor's queue, with
// nothing when no text field has the focus.
class TextInputMonitor {
public:
  using Callback = std::function<void(const std::optional<TextInputFocus>&)>;
  virtual ~TextInputMonitor() = default;
  virtual void start(DisplayID display, Callback onChange) = 0;
  virtual void stop() = 0;
};

// The computer's default output, muted while a device plays its sound. Called on the main
// thread; an implementation may carry the calls out later, in order, on a queue of its own.
class MacSpeakers {
public:
  virtual ~MacSpeakers() = default;
  // Un-mutes the output an earlier run left muted.
  virtual void restoreAfterLaunch() = 0;
  virtual void setWantsMute(bool wantsMute) = 0;
  virtual void restore() = 0;
  // At quit: no longer wants mute, drops a pending retry and stops awaiting a restore.
  virtual void prepareForQuit() = 0;
  // Calls `then` once the calls made before were carried out (on any thread); here at once.
  virtual void whenSettled(std::function<void()> then) { then(); }
};

// The computer's default input, switched to the virtual microphone while a device lends its own.
// Called on the main thread; an implementation may carry the calls out later, in order, on a
// queue of its own.
class MacMicrophone {
public:
  virtual ~MacMicrophone() = default;
  virtual void restoreAfterLaunch() = 0;
  virtual void setWantsRemote(bool wantsRemote) = 0;
  virtual void reconcile() = 0;
  // Calls `then` once the calls made before were carried out (on any thread); here at once.
  virtual void whenSettled(std::function<void()> then) { then(); }
};

// Plays the device's microphone on the computer while enabled.
class MicrophoneMonitor {
public:
  virtual ~MicrophoneMonitor() = default;
  // Whether it plays once the call returns: false when switched off, and when playback could
  // not start.
  virtual bool setEnabled(bool enabled) = 0;
  // Callable from the network queue.
  virtual void feed(const AudioPacket& packet) = 0;
};

// Keeps audio flowing into the virtual microphone.
class VirtualMicrophoneFeed {
public:
  virtual ~VirtualMicrophoneFeed() = default;
  // On the meeting-devices queue.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Queues one device-microphone packet for the virtual microphone; callable from the network
  // queue.
  virtual void write(const AudioPacket& packet) = 0;
};

// Decodes device camera video into the virtual camera.
class VirtualCameraFeed {
public:
  virtual ~VirtualCameraFeed() = default;
  // On the meeting-devices queue, synchronously; start does nothing when already started.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Callable from the network queue. True when the feed waits for a keyframe (it started after
  // the stream began, or fell behind and drops to the next one): the session asks the device.
  virtual bool feed(const VideoPacket& packet) = 0;
};

// The device-camera preview shown on the computer.
class SampleBufferLayerRenderer {
public:
  virtual ~SampleBufferLayerRenderer() = default;
  // Shows one camera picture from `source`; false when the display layer failed (it is then
  // flushed and the stream format forgotten).
  virtual bool render(const VideoPacket& packet, const Uuid& source) = 0;
  // Forgets the picture when `source` is the current source and answers true; another source
  // leaves the renderer untouched and answers false.
  virtual bool clear(const Uuid& source) = 0;
};

} // namespace tamberlyn
