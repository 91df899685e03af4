#pragma once
// Chooses the display a streaming run captures and shapes it for the device: an existing display,
// a virtual display shaped like the device's screen, or that display with every other one
// mirroring it (Fill Screen). Confined to the main queue. Requests interleave while they wait;
// the request number and the identity of the virtual display keep them apart, and every request
// completes (a superseded one with the cancellation text).
#include "host/core/services/screen_media.h"
#include "host/display/virtual_display.h"
#include "kit/runtime/executor.h"
#include "platform/display_system.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

class HostDisplayManager final : public DisplayManager,
                                 public std::enable_shared_from_this<HostDisplayManager> {
public:
  using PhysicalProvider = std::function<std::vector<DisplayID>()>;
  using MirrorOperation = std::function<std::int32_t(const std::vector<DisplayID>&, DisplayID)>;

  static constexpr std::string_view preparationErrorText =
      "This computer's display couldn't finish adapting. Reconnect to try again.";
  // What a request superseded by a newer one completes with.
  static constexpr std::string_view cancelledText = "cancelled";
  static constexpr std::string_view virtualDisplayName = "Tamberlyn";

  static constexpr Duration readyPollInterval = std::chrono::milliseconds(50);
  static constexpr int readyPolls = 40;
  static constexpr Duration mirrorRetryInterval = std::chrono::milliseconds(400);
  static constexpr int mirrorRetries = 8;
  static constexpr Duration mirrorPollInterval = std::chrono::milliseconds(100);
  static constexpr int mirrorPolls = 45;
  static constexpr Duration fallbackPollInterval = std::chrono::milliseconds(100);
  static constexpr int fallbackPolls = 10;

  // Absent operations use the system: `physicalDisplays` and `DisplaySystem::configureMirroring`.
  static std::shared_ptr<HostDisplayManager> create(std::shared_ptr<Executor> mainQueue,
                                                    std::shared_ptr<DisplaySystem> system,
                                                    std::shared_ptr<VirtualDisplayBackend> backend,
                                                    PhysicalProvider physicalProvider = {},
                                                    MirrorOperation mirrorOperation = {});

  // DisplayManager
  std::vector<Monitor> monitors() const override;
  bool monitorsReadAnywhere() const override { return system_->readableAnywhere(); }
  void prepareDisplay(SessionDisplayMode mode, std::optional<std::string> monitorID,
                      std::optional<ScreenSize> deviceScreen, std::int64_t frameRate, bool fill,
                      std::function<void(PrepareResult)> completion) override;
  void releaseMirroring() override;
  bool hasVirtualDisplay() const override { return virtualDisplay_ != nullptr; }
  bool supportsVirtualDisplay() const override { return backend_ && backend_->isSupported(); }
  void releaseVirtualDisplay() override;

  // The online displays that are not the host's own, in the system's order.
  static std::vector<DisplayID> physicalDisplays(DisplaySystem& system);
  // The monitors, the main display first.
  static std::vector<Monitor> monitors(DisplaySystem& system);
  // The display among `displays` whose identifier is `id`.
  static std::optional<DisplayID> monitorDisplay(DisplaySystem& system,
                                                 const std::optional<std::string>& id,
                                                 const std::vector<DisplayID>& displays);
  // Sets the mode of `display` closest to `width` × `height` points at `rate`; false when the
  // display has no such mode or refuses it.
  bool chooseMode(DisplayID display, std::int64_t width, std::int64_t height, double rate);

  std::int64_t displayGeneration() const { return displayGeneration_; }
  std::optional<DisplayID> virtualDisplayID() const;
  double virtualRefreshRate() const { return virtualRefreshRate_; }
  const std::vector<DisplayID>& mirrored() const { return mirrored_; }

private:
  struct Request;
  enum class WaitResult { ready, failed, cancelled };
  using WaitDone = std::function<void(WaitResult)>;

  HostDisplayManager(std::shared_ptr<Executor> mainQueue, std::shared_ptr<DisplaySystem> system,
                     std::shared_ptr<VirtualDisplayBackend> backend,
                     PhysicalProvider physicalProvider, MirrorOperation mirrorOperation);

  std::optional<DisplayID> ensureVirtualDisplay(std::int64_t width, std::int64_t height,
                                                std::int64_t framesPerSecond);
  void afterReady(const std::shared_ptr<Request>& request, DisplayID id);
  void waitUntilReady(const std::shared_ptr<Request>& request, DisplayID id, std::int64_t width,
                      std::int64_t height, double rate, WaitDone done);
  void waitForMirroring(const std::shared_ptr<Request>& request, std::vector<DisplayID> displays,
                        DisplayID target, WaitDone done);
  void requestMirroring(std::vector<DisplayID> displays, DisplayID target, std::int64_t request,
                        int retry);
  void fallback(const std::shared_ptr<Request>& request, DisplayID virtualID,
                std::optional<DisplayID> preferred);
  void fallbackPoll(const std::shared_ptr<Request>& request, DisplayID virtualID,
                    std::optional<DisplayID> preferred);
  void dropVirtualDisplay();
  // Polls `good` every `interval` until it held on two polls in a row, at most `maxPolls` times;
  // each poll first ends the wait as cancelled when the request is stale.
  void poll(const std::shared_ptr<Request>& request, Duration interval, int maxPolls,
            std::function<bool()> good, WaitDone done);
  bool stale(const Request& request) const;
  void complete(const std::shared_ptr<Request>& request, PrepareResult result);
  void completeWith(const std::shared_ptr<Request>& request, WaitResult result,
                    std::optional<DisplayID> id);
  bool online(DisplayID display);

  const std::shared_ptr<Executor> main_;
  const std::shared_ptr<DisplaySystem> system_;
  const std::shared_ptr<VirtualDisplayBackend> backend_;
  PhysicalProvider physicalProvider_;
  MirrorOperation mirrorOperation_;

  std::unique_ptr<TamberlynVirtualDisplay> virtualDisplay_;
  // Raised each time a virtual display is made, so a replaced one is told apart by more than its
  // id.
  std::uint64_t virtualInstance_ = 0;
  std::int64_t displayGeneration_ = 0;
  std::vector<DisplayID> mirrored_;
  double virtualRefreshRate_ = 60;
  std::vector<std::shared_ptr<Request>> requests_;
  TimerHandle mirrorRetry_;
};

} // namespace tamberlyn
