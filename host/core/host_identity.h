#pragma once
// How this computer names itself to devices: a stable host id, a display name, the app's version
// and the machine's model text. Built once by the host controller and kept for the process.
#include "host/core/login_access_file.h"
#include "platform/machine_info.h"
#include "platform/settings_store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// The settings key that keeps the host id across launches.
inline constexpr std::string_view hostIDSettingsKey = "hostID";

struct HostIdentity {
  std::string id;         // an upper-case UUID text, stable across launches
  std::string name;       // what devices show for this computer
  std::string appVersion; // the app's marketing version
  std::string model;      // the machine's model text

  // Where the identity comes from; tests fill in their own.
  struct Sources {
    SettingsStore& settings;
    const MachineInfo& machine;
    // The bundle's marketing version, when the build has one.
    std::optional<std::string> bundleVersion;
    bool isLoginWindowAgent = false;
    // Reads the access file (login-window agent only); nothing when missing or unusable.
    std::function<std::optional<LoginAccess::AccessFile>()> readAccessFile;
  };

  // In the login-window agent the access file's host id and name, when it reads; otherwise the
  // stored host id (a new one is made and stored at once on first use) and the computer's name.
  // Runs on the main thread; writes the setting there.
  static HostIdentity current(const Sources& sources);

  friend bool operator==(const HostIdentity&, const HostIdentity&) = default;
};

} // namespace tamberlyn
