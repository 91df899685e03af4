/*
 * Makes one display through the backend, gives it its modes and destroys it together with the
 * object. `create` registers the display first and then passes its size through `resize`, the same
 * path a later change of size takes. The display keeps its id across a resize, so a caller can
 * reshape it without replacing it.
 */
#include "host/display/virtual_display.h"

#include "kit/runtime/log.h"

#include <exception>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("display");
  return instance;
}

constexpr std::string_view unavailableFormat = "Tamberlyn virtual display unavailable: {}";
constexpr std::string_view resizeUnavailableFormat =
    "Tamberlyn virtual display resize unavailable: {}";

} // namespace

std::unique_ptr<TamberlynVirtualDisplay>
TamberlynVirtualDisplay::create(std::shared_ptr<VirtualDisplayBackend> backend,
                                const std::string& name, std::uint32_t width, std::uint32_t height,
                                bool hiDPI, double refreshRate) {
  if (!backend || !acceptsSize(width, height) || !backend->isSupported())
    return nullptr;
  const std::uint32_t scale = hiDPI ? backend->backingScale() : 1;
  VirtualDisplayDescriptor descriptor;
  descriptor.name = name;
  descriptor.maxPixelsWide = maximumPixels;
  descriptor.maxPixelsHigh = maximumPixels;
  descriptor.widthMillimeters = static_cast<double>(width * scale) / pixelsPerInch * 25.4;
  descriptor.heightMillimeters = static_cast<double>(height * scale) / pixelsPerInch * 25.4;
  descriptor.vendorID = vendorNumber;
  descriptor.productID = productNumber;
  // The width takes the low 12 bits and the height the bits above. An accepted side is at most
  // 2560, below 4096, so the two never overlap: 1280 × 800 gives 800 * 4096 + 1280 = 3278080.
  descriptor.serialNum = serialNumber(width, height);
  std::unique_ptr<TamberlynVirtualDisplay> display;
  try {
    const DisplayID id = backend->create(descriptor);
    // An id of 0 counts as a refusal and returns before an object exists, so the destructor never
    // destroys id 0.
    if (id == 0)
      return nullptr;
    display.reset(new TamberlynVirtualDisplay(backend, id));
  } catch (const std::exception& error) {
    log().error(unavailableFormat, logPublic(std::string(error.what())));
    return nullptr;
  }
  // The object already owns the id here: returning nothing runs the destructor, which removes the
  // display the backend had made.
  if (!display->resize(width, height, hiDPI, refreshRate))
    return nullptr;
  return display;
}

TamberlynVirtualDisplay::~TamberlynVirtualDisplay() {
  backend_->destroy(displayID_);
}

bool TamberlynVirtualDisplay::resize(std::uint32_t width, std::uint32_t height, bool hiDPI,
                                     double refreshRate) {
  if (!acceptsSize(width, height))
    return false;
  const std::uint32_t scale = hiDPI ? backend_->backingScale() : 1;
  VirtualDisplaySettings settings;
  settings.hiDPI = hiDPI;
  // The mode in pixels comes first, and with `hiDPI` the one in points follows: 1280 × 800 at a
  // scale of 2 offers 2560 × 1600, then 1280 × 800.
  settings.modes.push_back({width * scale, height * scale, refreshRate});
  if (hiDPI)
    settings.modes.push_back({width, height, refreshRate});
  try {
    return backend_->applySettings(displayID_, settings);
  } catch (const std::exception& error) {
    log().error(resizeUnavailableFormat, logPublic(std::string(error.what())));
    return false;
  }
}

} // namespace tamberlyn
