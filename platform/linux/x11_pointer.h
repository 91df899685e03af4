#pragma once
// The pointer's location (XQueryPointer on the root window) and the monitors' frames (RandR 1.5
// monitors) of an X screen. A display id is the RandR output of a monitor, or for a monitor
// without outputs (one the host added itself) the atom of its name.
#include "platform/display_bounds.h"
#include "platform/linux/x11_connection.h"
#include "platform/pointer_locator.h"

#include <memory>

namespace tamberlyn {

class X11PointerLocator final : public PointerLocator {
public:
  explicit X11PointerLocator(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  std::optional<ScreenPoint> pointerLocation() override;

private:
  std::shared_ptr<X11Connection> connection_;
};

class XRandRDisplayBounds final : public DisplayBounds {
public:
  // Nothing when the server lacks RandR 1.5.
  static std::unique_ptr<XRandRDisplayBounds> create(std::shared_ptr<X11Connection> connection);

  std::optional<ScreenRect> bounds(std::uint32_t displayID) override;
  std::optional<std::uint32_t> mainDisplay() override;

private:
  explicit XRandRDisplayBounds(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<X11Connection> connection_;
};

} // namespace tamberlyn
