#pragma once
// The monitors of GNOME's compositor as its display configuration service reports them
// (org.gnome.Mutter.DisplayConfig.GetCurrentState), and a display system and monitor frames
// built on them. Fill Screen mirrors the monitors onto the host's virtual display where each
// offers a mode of its size (ApplyMonitorsConfig, temporary), and ending it puts the layout from
// before back. A display's id is a hash of its connector's name, stable while the compositor
// names its connectors the same way; its identifier is built as X11 builds one for a display
// without EDID numbers, so that a device's chosen monitor is found again either way.
//
// The host's own virtual display is a virtual monitor of the compositor (a screen-cast stream
// recorded with RecordVirtual): the compositor lays windows on it, the pointer enters it, and it
// lives as long as its stream is read, at the size the reader asks for. This object reads it and
// hands its pictures to whichever capture subscribes (`subscribe`); its id is the host's own, kept
// while the compositor names the monitor with a connector of its choosing.
//
// GNOME's shell ends that stream at its lock screen, which takes the monitor away, and refuses a
// new one until unlock. With a lock watch the own display lives on through the lock: it is said
// to be where it was (or right of the monitors, when it was never made), nothing is asked of the
// compositor meanwhile, and after unlock its monitor is made again at the same size and its
// pictures go on to the same subscriber. Fill Screen asked for meanwhile, or undone by the lock,
// mirrors the monitors onto it again once it is made.
#include "kit/runtime/executor.h"
#include "platform/display_bounds.h"
#include "platform/display_system.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/kept_picture.h"
#include "platform/linux/mutter_pointer.h"
#include "platform/linux/pipewire_video_stream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace tamberlyn {

struct MutterMonitor {
  std::string connector;
  std::string vendor;
  std::string product;
  std::string serial;
  std::string displayName;
  // The monitor's frame in the compositor's layout (logical pixels), and its current mode.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1;
  bool primary = false;
  int modeWidth = 0;
  int modeHeight = 0;
  double refreshRate = 0;
};

// Where a logical monitor lies in the compositor's layout, its scale and turn, and whether it is
// the primary one.
struct MutterPlacement {
  int x = 0;
  int y = 0;
  double scale = 1;
  std::uint32_t transform = 0;
  bool primary = false;
  friend bool operator==(const MutterPlacement&, const MutterPlacement&) = default;
};

// The compositor's whole layout as GetCurrentState tells it: every monitor with every mode it
// offers, and the logical monitors (a place, a scale and the monitors showing it: more than one
// mirror each other).
struct MutterLayout {
  struct Mode {
    std::string id;
    int width = 0;
    int height = 0;
    double rate = 0;
    bool current = false;
    bool preferred = false;
  };
  struct Monitor {
    std::string connector, vendor, product, serial, displayName;
    std::vector<Mode> modes;
    const Mode* current() const;
  };
  struct Logical : MutterPlacement {
    std::vector<std::string> connectors;
  };
  std::uint32_t serial = 0;
  // Sizes in the layout are the modes divided by the scale (else the modes' own pixels).
  bool logicalLayout = false;
  std::vector<Monitor> monitors;
  std::vector<Logical> logical;

  const Monitor* monitor(const std::string& connector) const;
};

// What ApplyMonitorsConfig is given: each logical monitor with the mode of each of its monitors.
struct MutterMonitorsConfig {
  struct Logical : MutterPlacement {
    std::vector<std::pair<std::string, std::string>> monitors; // connector, mode id
    friend bool operator==(const Logical&, const Logical&) = default;
  };
  std::vector<Logical> logical;
  friend bool operator==(const MutterMonitorsConfig&, const MutterMonitorsConfig&) = default;
};

// Reads GetCurrentState's reply; nothing when it does not have the expected shape.
std::optional<MutterLayout> parseMutterLayout(sd_bus_message* reply);
// Reads GetCurrentState's reply; only active monitors (those in a logical monitor) are listed.
// Every size the compositor sent is checked: a monitor with a size out of range is left out.
// Nothing when the reply does not have the expected shape.
std::optional<std::vector<MutterMonitor>> parseMutterState(sd_bus_message* reply);

// The layout as it is now, in the form it can be applied again.
MutterMonitorsConfig currentMonitorsConfig(const MutterLayout& layout);
// Fill Screen: the monitors on `connectors` join the logical monitor of `target` (the host's
// virtual monitor), each in a mode of the target's current size (the one whose rate is nearest
// the target's, a preferred one first among equals); the other logical monitors stay. Nothing
// when one of them offers no such mode or a connector is unknown.
std::optional<MutterMonitorsConfig> planMirroring(const MutterLayout& layout,
                                                  const std::vector<std::string>& connectors,
                                                  const std::string& target);
// A saved configuration applied to `layout`: monitors no longer there are left out, and so are
// logical monitors left empty; nothing when none remains.
std::optional<MutterMonitorsConfig> restorableConfig(const MutterMonitorsConfig& saved,
                                                     const MutterLayout& layout);

class MutterRemoteSession;

class MutterDisplayConfig final : public DisplaySystem,
                                  public DisplayBounds,
                                  public VirtualDisplayBackend,
                                  public std::enable_shared_from_this<MutterDisplayConfig> {
public:
  // On `busAddress`, or the user's session bus when absent; nothing when the service is not there.
  // With `lock` and `queue` (the queue the own displays' settings are applied on) the own
  // displays wait through the lock screen and are made again on `queue` after unlock.
  static std::shared_ptr<MutterDisplayConfig>
  open(const std::optional<std::string>& busAddress = std::nullopt,
       std::shared_ptr<DesktopLockWatch> lock = nullptr, std::shared_ptr<Executor> queue = nullptr);
  ~MutterDisplayConfig() override;

  static std::uint32_t displayID(const std::string& connector);
  // The id of the monitor on `connector`: the host's own id for its virtual displays.
  DisplayID idOf(const std::string& connector);

  // The monitors now; empty when the compositor does not answer.
  std::vector<MutterMonitor> monitors();
  std::optional<MutterMonitor> monitor(DisplayID display);

  // DisplaySystem. Every call asks the compositor under one lock, from any thread.
  bool readableAnywhere() const override { return true; }
  std::vector<DisplayID> onlineDisplays() override;
  std::optional<DisplayID> mainDisplay() override;
  bool isActive(DisplayID display) override;
  bool isOwnVirtualDisplay(DisplayID display) override;
  std::string identifier(DisplayID display) override;
  std::optional<std::string> name(DisplayID display) override;
  std::optional<ScreenRect> bounds(DisplayID display) override;
  std::vector<DisplayModeInfo> allModes(DisplayID display) override;
  std::optional<DisplayModeInfo> currentMode(DisplayID display) override;
  bool setMode(DisplayID display, const DisplayModeInfo& mode) override;
  DisplayID mirroredDisplay(DisplayID display) override;
  std::int32_t configureMirroring(const std::vector<DisplayID>& displays,
                                  DisplayID target) override;

  // The whole layout now; nothing when the compositor does not answer.
  std::optional<MutterLayout> layout();

  // What `configureMirroring` answers when no mode of a monitor fits the host's display (or a
  // display is unknown), and when the compositor refused the layout.
  static constexpr std::int32_t mirroringUnsupported = 1004;
  static constexpr std::int32_t mirroringFailed = 1001;

  // VirtualDisplayBackend
  bool isSupported() override { return true; }
  std::uint32_t backingScale() const override { return 1; }
  DisplayID create(const VirtualDisplayDescriptor& descriptor) override;
  bool applySettings(DisplayID display, const VirtualDisplaySettings& settings) override;
  void destroy(DisplayID display) noexcept override;

  // The pictures of an own virtual display go to `picture` (on PipeWire's thread) until
  // `unsubscribe`; `ended` hears that the display's stream ended for good (not for the lock
  // screen), and `placed` where its monitor lies each time it is made again after unlock. False
  // for another display.
  bool subscribe(DisplayID display, std::function<void(const PipeWirePicture&)> picture,
                 std::function<void(const std::string&)> ended,
                 std::function<void(const ScreenRect&)> placed = {});
  void unsubscribe(DisplayID display);

  // Raised each time an own display's monitor is made or taken away: an input session made
  // before then does not cover the monitors as they are.
  std::uint64_t ownChanges() const { return ownChanges_.load(); }
  // Whether an own display waits for unlock to be made.
  bool waitsForUnlock(DisplayID display);

  // The pointer as the streams read through these monitors and the host's input report it.
  const std::shared_ptr<MutterPointer>& pointer() const { return pointer_; }

  // How long a new virtual monitor may take to show in the compositor's list.
  static constexpr std::chrono::milliseconds appearDeadline{3000};
  // After unlock the shell may refuse a moment longer: a few tries this far apart, then the
  // display's stream ends.
  static constexpr std::chrono::milliseconds remakeInterval{125};
  static constexpr int remakeAttempts = 8;
  // The compositor paints a new monitor once, as it adds it, and a still desktop paints nothing
  // more: when that picture reaches the stream before its buffers do, none ever comes. A monitor
  // with no picture this long after it is made is made again, this many times at most.
  static constexpr std::chrono::milliseconds firstPictureDeadline{2000};
  static constexpr int blankRemakes = 3;

  // Tests: the next monitor made loses every picture, as when its first one came too early.
  void loseNextMonitorsPicturesForTesting() { losesNextPictures_ = true; }

private:
  struct Feed {
    std::mutex lock;
    std::function<void(const PipeWirePicture&)> picture;
    std::function<void(const std::string&)> ended;
    std::function<void(const ScreenRect&)> placed;
    // The newest picture and pointer, for a capture that subscribes after they came: a still
    // screen sends nothing more.
    KeptPicture kept;
    std::optional<PipeWireCursor> cursor;
    // A picture came from the monitor made last; the next monitor's pictures are lost (tests).
    bool pictured = false;
    bool losesPictures = false;
    void received(const PipeWirePicture& update);
  };
  struct Own {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    std::string connector;
    double refreshRate = 60;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    // Cleared before the stream is let go, so that its end is not taken for the display's.
    std::shared_ptr<std::atomic<bool>> live;
    // The monitor as the compositor listed it when it was made: where a display waiting
    // through the lock is said to be.
    std::optional<MutterMonitor> listed;
    // The screen is locked: no monitor is asked for until unlock, when one is made with
    // `settings`.
    bool waiting = false;
    // The stream goes before the session that made it.
    std::unique_ptr<MutterRemoteSession> session;
    std::unique_ptr<PipeWireVideoStream> stream;
    // Queue only: counts the monitors made (an end of an earlier one is ignored), the tries
    // after unlock and the next one.
    std::uint64_t made = 0;
    int attempts = 0;
    TimerHandle later;
    // The look for the first picture of the monitor made last, and how often one was made
    // again for want of it.
    TimerHandle firstPicture;
    int blankMade = 0;
  };

  MutterDisplayConfig(sd_bus* bus, std::optional<std::string> busAddress)
      : bus_(bus), busAddress_(std::move(busAddress)) {}
  // The connector of an own display; empty for another display.
  std::string ownConnector(DisplayID display);
  std::shared_ptr<Own> ownDisplay(DisplayID display);
  // Where an own display waiting for unlock is said to be, beside the monitors `listed`; nothing
  // for another display.
  std::optional<MutterMonitor> waitingMonitor(DisplayID display,
                                              const std::vector<MutterMonitor>& listed);
  // The own display's monitor and stream let go, quietly.
  void retire(Own& own);
  // Makes the own display's monitor at the first of `settings`; false, logged, when refused.
  bool make(DisplayID display, const std::shared_ptr<Own>& own,
            const VirtualDisplaySettings& settings);
  // On the queue: monitor `number` of the display ended (`reason`). At the lock screen the
  // display waits; otherwise its subscriber hears it.
  void endedThere(DisplayID display, std::uint64_t number, const std::string& reason, bool late);
  void waitForUnlock(DisplayID display, Own& own);
  // On the queue after unlock: the waiting display's monitor made again.
  void remake(DisplayID display);
  // On the queue: monitor `number` of the display has shown no picture since it was made; it is
  // made again.
  void madeBlank(DisplayID display, std::uint64_t number);
  // Fill Screen for `display`, asked for before its monitor was made again: mirrored again.
  void mirrorAgain(DisplayID display);
  template <typename Parse> auto currentState(Parse parse);
  // Applies `config` with the temporary method; false when the compositor refused it.
  bool apply(const MutterMonitorsConfig& config, std::uint32_t serial);
  // Puts back the layout from before Fill Screen, if it was changed; false when refused.
  bool restoreLayout();

  std::mutex lock_;
  sd_bus* bus_;
  std::optional<std::string> busAddress_;
  // Own virtual displays; guarded by `ownLock_`.
  std::mutex ownLock_;
  std::map<DisplayID, std::shared_ptr<Own>> own_;
  // The layout before Fill Screen changed it; guarded by `ownLock_`.
  std::optional<MutterMonitorsConfig> savedLayout_;
  // The mirroring in force, or asked for while its target waits for unlock, to be applied
  // again when the target is made; guarded by `ownLock_`.
  struct Mirror {
    std::vector<DisplayID> displays;
    DisplayID target = 0;
  };
  std::optional<Mirror> mirror_;
  std::shared_ptr<MutterPointer> pointer_ = std::make_shared<MutterPointer>();
  std::atomic<std::uint64_t> ownChanges_{0};
  std::atomic<bool> losesNextPictures_{false};
  // Both present or both absent.
  std::shared_ptr<DesktopLockWatch> lockWatch_;
  std::shared_ptr<Executor> queue_;
  Subscription unlocked_;
};

} // namespace tamberlyn
