/*
 * Turns pen events into evdev input and writes it to a virtual tablet made through uinput.
 * Creation describes the keys and axes, then hands the finished device to its owner; posting runs
 * an event through the encoder and writes what comes back. The encoder remembers range, contact
 * and tool between calls, so a pen must enter proximity before its samples count.
 */
#include "platform/linux/uinput_tablet.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

std::int32_t scaled(double fraction, std::int32_t max) {
  // Written as a negation so that NaN also gives 0.
  if (!(fraction > 0))
    return 0;
  // Half of 4095 is 2047.5 and rounds to 2048; fractions above 1 stop at max.
  return static_cast<std::int32_t>(std::lround(std::min(fraction, 1.0) * max));
}

std::int32_t tilt(double value) {
  // clamp would let NaN through to lround, which has no defined result for it.
  if (!std::isfinite(value))
    return 0;
  return static_cast<std::int32_t>(
      std::lround(std::clamp(value, -1.0, 1.0) * TabletEncoding::tiltMax));
}

} // namespace

std::vector<EvdevInput> TabletEncoding::encode(const PostedEvent& event, double width,
                                               double height) {
  std::vector<EvdevInput> out;
  auto position = [&] {
    if (!event.x || !event.y)
      return;
    // The last pixel lands on the axis end: on a width of 1920, x = 1919 gives 65535. The lower
    // bound of 1 avoids dividing by zero on a one-pixel screen.
    out.push_back({EV_ABS, ABS_X, scaled(*event.x / std::max(width - 1, 1.0), positionMax)});
    out.push_back({EV_ABS, ABS_Y, scaled(*event.y / std::max(height - 1, 1.0), positionMax)});
  };
  if (event.proximity) {
    if (event.proximity->enterProximity) {
      // A repeated enter is ignored, so tool_ stays the key that was pressed until leaving
      // releases it.
      if (inRange_)
        return out;
      tool_ = event.proximity->pointerType == 3 ? BTN_TOOL_RUBBER : BTN_TOOL_PEN;
      inRange_ = true;
      position();
      out.push_back({EV_KEY, tool_, 1});
    } else {
      if (!inRange_)
        return out;
      // Lift the tip before the tool goes, or BTN_TOUCH would stay pressed after the pen has left.
      if (touching_) {
        out.push_back({EV_ABS, ABS_PRESSURE, 0});
        out.push_back({EV_KEY, BTN_TOUCH, 0});
        touching_ = false;
      }
      out.push_back({EV_KEY, tool_, 0});
      inRange_ = false;
    }
    out.push_back({EV_SYN, SYN_REPORT, 0});
    return out;
  }
  if (!event.tablet || !inRange_)
    return out;
  const auto& t = *event.tablet;
  position();
  out.push_back({EV_ABS, ABS_PRESSURE, scaled(t.pressure, pressureMax)});
  out.push_back({EV_ABS, ABS_TILT_X, tilt(t.tiltX)});
  out.push_back({EV_ABS, ABS_TILT_Y, tilt(t.tiltY)});
  // Clamped as 64 bits first, so the narrowing cannot wrap.
  out.push_back({EV_ABS, ABS_DISTANCE,
                 static_cast<std::int32_t>(std::clamp<std::int64_t>(t.pointZ, 0, distanceMax))});
  // Buttons decide contact, not pressure; the key is sent only when contact changes.
  const bool touching = t.buttons != 0;
  if (touching != touching_) {
    out.push_back({EV_KEY, BTN_TOUCH, touching ? 1 : 0});
    touching_ = touching;
  }
  out.push_back({EV_SYN, SYN_REPORT, 0});
  return out;
}

// Either handle may still be null when create gives up early, hence the checks.
struct UinputTablet::Device {
  libevdev* description = nullptr;
  libevdev_uinput* uinput = nullptr;
  ~Device() {
    // Destroying the uinput device removes it from the system.
    if (uinput)
      libevdev_uinput_destroy(uinput);
    if (description)
      libevdev_free(description);
  }
};

std::unique_ptr<UinputTablet> UinputTablet::create(const std::string& name) {
  if (::access("/dev/uinput", W_OK) != 0)
    return nullptr;
  auto device = std::make_unique<Device>();
  device->description = libevdev_new();
  if (!device->description)
    return nullptr;
  libevdev* d = device->description;
  libevdev_set_name(d, name.c_str());
  libevdev_enable_property(d, INPUT_PROP_DIRECT);
  for (const unsigned code : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH})
    libevdev_enable_event_code(d, EV_KEY, code, nullptr);
  auto axis = [d](unsigned code, int minimum, int maximum, int resolution) {
    input_absinfo info{};
    info.minimum = minimum;
    info.maximum = maximum;
    info.resolution = resolution;
    libevdev_enable_event_code(d, EV_ABS, code, &info);
  };
  axis(ABS_X, 0, TabletEncoding::positionMax, TabletEncoding::positionResolution);
  axis(ABS_Y, 0, TabletEncoding::positionMax, TabletEncoding::positionResolution);
  axis(ABS_PRESSURE, 0, TabletEncoding::pressureMax, 0);
  // A radian is about 57.3 degrees, and the axis counts degrees.
  axis(ABS_TILT_X, -TabletEncoding::tiltMax, TabletEncoding::tiltMax, 57); // units per radian
  axis(ABS_TILT_Y, -TabletEncoding::tiltMax, TabletEncoding::tiltMax, 57);
  axis(ABS_DISTANCE, 0, TabletEncoding::distanceMax, 0);
  // In managed mode libevdev opens and closes the uinput descriptor itself.
  if (libevdev_uinput_create_from_device(d, LIBEVDEV_UINPUT_OPEN_MANAGED, &device->uinput) != 0)
    return nullptr;
  return std::unique_ptr<UinputTablet>(new UinputTablet(std::move(device)));
}

UinputTablet::UinputTablet(std::unique_ptr<Device> device) : device_(std::move(device)) {}
// Defined here, where Device is a complete type that unique_ptr can delete.
UinputTablet::~UinputTablet() = default;

void UinputTablet::post(const PostedEvent& event, double screenWidth, double screenHeight) {
  for (const auto& input : encoding_.encode(event, screenWidth, screenHeight))
    libevdev_uinput_write_event(device_->uinput, input.type, input.code, input.value);
}

} // namespace tamberlyn
