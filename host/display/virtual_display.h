#pragma once
// The host's own display: made through the platform's virtual display service, removed when this
// object goes. Main queue only.
#include "platform/display_system.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tamberlyn {

class TamberlynVirtualDisplay {
public:
  static constexpr std::uint32_t vendorNumber = 21569;
  static constexpr std::uint32_t productNumber = 19778;
  static constexpr std::uint32_t maximumPixels = 5120;
  static constexpr std::uint32_t minimumWidth = 640;
  static constexpr std::uint32_t minimumHeight = 480;
  static constexpr std::uint32_t maximumSide = 2560;
  static constexpr double pixelsPerInch = 220;

  // Nothing when the size is out of bounds, the service is missing or refuses the display.
  static std::unique_ptr<TamberlynVirtualDisplay>
  create(std::shared_ptr<VirtualDisplayBackend> backend, const std::string& name,
         std::uint32_t width, std::uint32_t height, bool hiDPI, double refreshRate);
  ~TamberlynVirtualDisplay();
  TamberlynVirtualDisplay(const TamberlynVirtualDisplay&) = delete;
  TamberlynVirtualDisplay& operator=(const TamberlynVirtualDisplay&) = delete;

  // False when the size is out of bounds or the service refuses it.
  bool resize(std::uint32_t width, std::uint32_t height, bool hiDPI, double refreshRate);
  DisplayID displayID() const { return displayID_; }

  // The serial number of a display of `width` × `height` points.
  static std::uint32_t serialNumber(std::uint32_t width, std::uint32_t height) {
    return (height << 12) | width;
  }
  static bool acceptsSize(std::uint32_t width, std::uint32_t height) {
    return width >= minimumWidth && width <= maximumSide && height >= minimumHeight &&
           height <= maximumSide;
  }

private:
  TamberlynVirtualDisplay(std::shared_ptr<VirtualDisplayBackend> backend, DisplayID id)
      : backend_(std::move(backend)), displayID_(id) {}
  std::shared_ptr<VirtualDisplayBackend> backend_;
  DisplayID displayID_;
};

} // namespace tamberlyn
