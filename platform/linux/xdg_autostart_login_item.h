#pragma once
// Opening at login as an XDG autostart entry: a desktop file in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart) that the session starts at login. Enabled while the file exists
// and is not marked hidden or disabled.
#include "platform/login_item.h"

#include <filesystem>

namespace tamberlyn {

class XdgAutostartLoginItem final : public LoginItem {
public:
  static constexpr std::string_view fileName = "com.vellacourt.tamberlyn.host.desktop";

  // `folder` is the autostart folder; `executable` the program the entry starts.
  XdgAutostartLoginItem(std::filesystem::path folder, std::filesystem::path executable);
  // The running user's autostart folder and this process's own executable.
  static XdgAutostartLoginItem forCurrentProcess();

  Status status() override;
  std::optional<std::string> setEnabled(bool enabled) override;

  std::filesystem::path entryPath() const { return folder_ / fileName; }
  // The desktop file's text for `executable`; nothing when its path cannot be written in one
  // (a control character in it).
  static std::optional<std::string> entryText(const std::filesystem::path& executable);

private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

} // namespace tamberlyn
