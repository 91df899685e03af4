#pragma once
// A pen tablet for the device's pencil: pressure, tilt and hover distance that XTest cannot
// carry. `TabletEncoding` turns tablet events into evdev input events (a report per sample);
// `UinputTablet` creates the device through libevdev where /dev/uinput may be written and dies
// with its owner. Positions are absolute over the whole X screen, so a sample lands on the
// monitor the injector mapped it to.
#include "platform/event_poster.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tamberlyn {

struct EvdevInput {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const EvdevInput&, const EvdevInput&) = default;
};

class TabletEncoding {
public:
  static constexpr std::int32_t positionMax = 65535;
  static constexpr std::int32_t positionResolution = 200; // units per millimetre
  static constexpr std::int32_t pressureMax = 4095;
  static constexpr std::int32_t tiltMax = 90; // degrees either way
  static constexpr std::int32_t distanceMax = 65535;

  // The inputs for one event on a screen of `width` × `height` pixels; nothing for events that
  // are not the pen's.
  std::vector<EvdevInput> encode(const PostedEvent& event, double width, double height);

private:
  bool inRange_ = false;
  bool touching_ = false;
  std::uint16_t tool_ = 0;
};

// Where tablet events go instead of the pointer.
class TabletDevice {
public:
  virtual ~TabletDevice() = default;
  virtual void post(const PostedEvent& event, double screenWidth, double screenHeight) = 0;
};

class UinputTablet final : public TabletDevice {
public:
  // Nothing when /dev/uinput cannot be written or the device cannot be made.
  static std::unique_ptr<UinputTablet> create(const std::string& name);
  ~UinputTablet() override;
  void post(const PostedEvent& event, double screenWidth, double screenHeight) override;

private:
  struct Device;
  explicit UinputTablet(std::unique_ptr<Device> device);
  std::unique_ptr<Device> device_;
  TabletEncoding encoding_;
};

} // namespace tamberlyn
