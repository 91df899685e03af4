#pragma once
// Machine names on Linux: the model from the firmware's DMI product name (or the device tree's
// model on boards without DMI), and the computer name from the pretty host name that
// hostnamectl keeps in /etc/machine-info, else the kernel's host name.
#include "platform/machine_info.h"

#include <filesystem>
#include <functional>

namespace tamberlyn {

class LinuxMachineInfo final : public MachineInfo {
public:
  using HostNameSource = std::function<std::optional<std::string>()>;

  // `root` prefixes every file read ("/" on a real system; a folder in tests). `hostName` is
  // the last resort for the computer name (gethostname by default).
  explicit LinuxMachineInfo(std::filesystem::path root = "/", HostNameSource hostName = {});

  std::optional<std::string> modelIdentifier() const override;
  std::optional<std::string> marketingName() const override;
  std::optional<std::string> computerName() const override;

  // The kernel's host name, or nothing.
  static std::optional<std::string> kernelHostName();

private:
  std::optional<std::string> readText(const char* relativePath) const;

  std::filesystem::path root_;
  HostNameSource hostName_;
};

} // namespace tamberlyn
