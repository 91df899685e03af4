/*
 * Fetches this machine's model and names, turning empty platform text into a missing value, so
 * that the model falls back to a fixed identifier and the names come back as nothing.
 */
#include "kit/security/device_model.h"

#include <cstdlib>

namespace tamberlyn::DeviceModel {
namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty())
    return std::nullopt;
  return text;
}

} // namespace

std::string identifier(const MachineInfo& machine,
                       const std::optional<std::string>& simulatorOverride) {
  if (simulatorOverride)
    return *simulatorOverride;
  if (auto model = nonEmpty(machine.modelIdentifier()))
    return *model;
  return std::string(fallbackIdentifier);
}

std::string identifier(const MachineInfo& machine) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string name(simulatorModelVariable);
  const char* value = std::getenv(name.c_str());
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return identifier(machine, value ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> marketingName(const MachineInfo& machine) {
  return nonEmpty(machine.marketingName());
}

std::optional<std::string> macComputerName(const MachineInfo& machine) {
  return nonEmpty(machine.computerName());
}

} // namespace tamberlyn::DeviceModel
