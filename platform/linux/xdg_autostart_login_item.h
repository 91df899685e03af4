#pragma once
// Opening at login as an XDG autostart entry: a desktop file in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart) that the session starts at login. Enabled while the file exists
// and is not marked hidden or disabled.
#include "platform/login_item.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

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
  // The argument the login entry starts the app with, so the app knows it was opened at login.
  static constexpr std::string_view openedAtLoginArgument = "--opened-at-login";
  // The desktop file's text for `executable` with `arguments` and an optional icon; nothing when
  // a path cannot be written in one (a control character in it) or an argument is not a plain
  // option word (letters, digits and '-').
  static std::optional<std::string>
  entryText(const std::filesystem::path& executable,
            std::initializer_list<std::string_view> arguments = {},
            const std::optional<std::filesystem::path>& icon = std::nullopt);

private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

} // namespace tamberlyn
