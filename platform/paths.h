#pragma once
// Where the host keeps its files. The system's folders are named after their macOS counterparts
// ("~/Library/Application Support", "/Applications"...); this one helper maps them onto the
// Linux file-system layout so every component agrees on the same places.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class Paths {
public:
  // Reads one environment variable; nothing when it is unset.
  using Environment = std::function<std::optional<std::string>(std::string_view)>;

  // `home` is the user's home folder; `environment` answers for XDG_DATA_HOME and
  // XDG_CONFIG_HOME. Tests inject both.
  Paths(std::filesystem::path home, Environment environment);

  // The running user's folders: $HOME when it is an absolute path, else the password database.
  static Paths current();
  // The process environment, as `Environment`.
  static Environment processEnvironment();

  const std::filesystem::path& home() const { return home_; }

  // "~/Library/Application Support": $XDG_DATA_HOME when set to an absolute path, else
  // ~/.local/share (a relative value is ignored, as the XDG rules ask).
  std::filesystem::path userApplicationSupport() const;
  // Per-user settings: $XDG_CONFIG_HOME under the same rule, else ~/.config.
  std::filesystem::path userConfiguration() const;
  // "~/Downloads": $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of user-dirs.dirs in the
  // configuration folder ("$HOME/..." or an absolute path), else ~/Downloads.
  std::filesystem::path downloads() const;
  // "~/Applications" stays in the home folder.
  std::filesystem::path userApplications() const;
  // "/Applications".
  static std::filesystem::path applications() { return "/opt"; }
  // "/Library/Application Support".
  static std::filesystem::path localApplicationSupport() { return "/var/lib"; }
  // "/Library/Logs".
  static std::filesystem::path localLogs() { return "/var/log"; }
  // "/Library/Audio/Plug-Ins/HAL": where the installed sound components live.
  static std::filesystem::path audioPlugIns() { return "/usr/local/lib/audio-plugins"; }

  // Maps a macOS path onto this layout: the folders above (and anything below them), "~" and
  // "~/..." to the home folder. Other paths come back unchanged.
  std::filesystem::path map(std::string_view macPath) const;

private:
  std::filesystem::path fromEnvironment(std::string_view variable,
                                        const std::filesystem::path& fallback) const;

  std::filesystem::path home_;
  Environment environment_;
};

} // namespace tamberlyn
