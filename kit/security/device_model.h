#pragma once
// This machine's model and names as devices see them, read through the platform's MachineInfo.
#include "platform/machine_info.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn::DeviceModel {

// Overrides the model identifier when set in the environment (simulated machines, tests).
inline constexpr std::string_view simulatorModelVariable = "SIMULATOR_MODEL_IDENTIFIER";
inline constexpr std::string_view fallbackIdentifier = "Mac";

// The override when given, else the machine's model identifier, else "Mac".
std::string identifier(const MachineInfo& machine,
                       const std::optional<std::string>& simulatorOverride);
// The same, with the override read from the process environment.
std::string identifier(const MachineInfo& machine);

std::optional<std::string> marketingName(const MachineInfo& machine);
std::optional<std::string> macComputerName(const MachineInfo& machine);

} // namespace tamberlyn::DeviceModel
