#include "host/core/system_virtual_devices.h"

namespace tamberlyn {

std::optional<std::uint32_t> SystemVirtualDevices::microphoneDeviceID() const {
  if (!microphone_)
    return std::nullopt;
  const auto id = microphone_->deviceID(microphoneUID);
  if (!id || *id == 0)
    return std::nullopt;
  return id;
}

std::optional<std::string> SystemVirtualDevices::cameraDeviceID() const {
  if (!camera_)
    return std::nullopt;
  const auto id = camera_->deviceWithUID(std::string(cameraUID));
  if (!id)
    return std::nullopt;
  return std::to_string(*id);
}

} // namespace tamberlyn
