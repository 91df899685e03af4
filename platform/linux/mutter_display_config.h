#pragma once
// The monitors of GNOME's compositor as its display configuration service reports them
// (org.gnome.Mutter.DisplayConfig.GetCurrentState), and a display system and monitor frames
// built on them. A display's id is a hash of its connector's name, stable while the compositor
// names its connectors the same way; its identifier is built as X11 builds one for a display
// without EDID numbers, so that a device's chosen monitor is found again either way.
//
// The host's own virtual display is a virtual monitor of the compositor (a screen-cast stream
// recorded with RecordVirtual): the compositor lays windows on it, the pointer enters it, and it
// lives as long as its stream is read, at the size the reader asks for. This object reads it and
// hands its pictures to whichever capture subscribes (`subscribe`); its id is the host's own, kept
// while the compositor names the monitor with a connector of its choosing.
#include "platform/display_bounds.h"
#include "platform/display_system.h"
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

// Reads GetCurrentState's reply; only active monitors (those in a logical monitor) are listed.
// Every size the compositor sent is checked: a monitor with a size out of range is left out.
// Nothing when the reply does not have the expected shape.
std::optional<std::vector<MutterMonitor>> parseMutterState(sd_bus_message* reply);

class MutterRemoteSession;

class MutterDisplayConfig final : public DisplaySystem,
                                  public DisplayBounds,
                                  public VirtualDisplayBackend {
public:
  // On `busAddress`, or the user's session bus when absent; nothing when the service is not there.
  static std::shared_ptr<MutterDisplayConfig>
  open(const std::optional<std::string>& busAddress = std::nullopt);
  ~MutterDisplayConfig() override;

  static std::uint32_t displayID(const std::string& connector);
  // The id of the monitor on `connector`: the host's own id for its virtual displays.
  DisplayID idOf(const std::string& connector);

  // The monitors now; empty when the compositor does not answer.
  std::vector<MutterMonitor> monitors();
  std::optional<MutterMonitor> monitor(DisplayID display);

  // DisplaySystem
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

  // What `configureMirroring` answers: the compositor's layout is not changed from here.
  static constexpr std::int32_t mirroringUnsupported = 1004;

  // VirtualDisplayBackend
  bool isSupported() override { return true; }
  std::uint32_t backingScale() const override { return 1; }
  DisplayID create(const VirtualDisplayDescriptor& descriptor) override;
  bool applySettings(DisplayID display, const VirtualDisplaySettings& settings) override;
  void destroy(DisplayID display) noexcept override;

  // The pictures of an own virtual display go to `picture` (on PipeWire's thread) until
  // `unsubscribe`; `ended` hears that the display's stream ended. False for another display.
  bool subscribe(DisplayID display, std::function<void(const PipeWirePicture&)> picture,
                 std::function<void(const std::string&)> ended);
  void unsubscribe(DisplayID display);

  // The pointer as the streams read through these monitors and the host's input report it.
  const std::shared_ptr<MutterPointer>& pointer() const { return pointer_; }

  // How long a new virtual monitor may take to show in the compositor's list.
  static constexpr std::chrono::milliseconds appearDeadline{3000};

private:
  struct Feed {
    std::mutex lock;
    std::function<void(const PipeWirePicture&)> picture;
    std::function<void(const std::string&)> ended;
  };
  struct Own {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    std::string connector;
    double refreshRate = 60;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    // Cleared before the stream is let go, so that its end is not taken for the display's.
    std::shared_ptr<std::atomic<bool>> live;
    // The stream goes before the session that made it.
    std::unique_ptr<MutterRemoteSession> session;
    std::unique_ptr<PipeWireVideoStream> stream;
  };

  MutterDisplayConfig(sd_bus* bus, std::optional<std::string> busAddress)
      : bus_(bus), busAddress_(std::move(busAddress)) {}
  // The connector of an own display; empty for another display.
  std::string ownConnector(DisplayID display);

  std::mutex lock_;
  sd_bus* bus_;
  std::optional<std::string> busAddress_;
  // Own virtual displays; guarded by `ownLock_`.
  std::mutex ownLock_;
  std::map<DisplayID, std::shared_ptr<Own>> own_;
  std::shared_ptr<MutterPointer> pointer_ = std::make_shared<MutterPointer>();
};

} // namespace tamberlyn
