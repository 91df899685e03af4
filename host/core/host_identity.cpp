/*
 * Fills one identity from the sources it is handed, putting fixed fallback texts where a version,
 * model or name is absent, and writes to the settings only when no usable id is stored.
 */
#include "host/core/host_identity.h"

#include "kit/crypto/random.h"
#include "kit/security/device_model.h"

namespace tamberlyn {
namespace {
constexpr std::string_view missingVersion = "0";
constexpr std::string_view fallbackName = "Computer";
} // namespace

HostIdentity HostIdentity::current(const Sources& sources) {
  HostIdentity identity;
  identity.appVersion = sources.bundleVersion.value_or(std::string(missingVersion));
  identity.model = DeviceModel::marketingName(sources.machine).value_or(std::string(fallbackName));

  // When the file reads, both fields come from it and the settings are never touched. When it
  // gives nothing, the agent falls through to the ordinary path below.
  if (sources.isLoginWindowAgent && sources.readAccessFile) {
    if (auto file = sources.readAccessFile()) {
      identity.id = std::move(file->hostID);
      identity.name = std::move(file->hostName);
      return identity;
    }
  }

  // An empty stored id would name no host at all; it is replaced like a missing one.
  if (auto stored = sources.settings.string(hostIDSettingsKey); stored && !stored->empty()) {
    identity.id = std::move(*stored);
  } else {
    identity.id = randomUuid();
    sources.settings.setString(hostIDSettingsKey, identity.id);
  }
  identity.name = DeviceModel::macComputerName(sources.machine).value_or(std::string(fallbackName));
  return identity;
}

} // namespace tamberlyn
