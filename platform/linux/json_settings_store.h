#pragma once
// Settings kept as one JSON object per domain in $XDG_CONFIG_HOME/tamberlyn/<domain>.json. Every
// write replaces the file atomically (a private temporary file, flushed, renamed over the old
// one), so a crash leaves either the old or the new settings, never half a file.
#include "platform/settings_store.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tamberlyn {

class JsonFileSettingsStore final : public SettingsStore {
public:
  // Reads `folder`/`domain`.json when it exists. A file that does not parse as a JSON object is
  // moved aside to "<domain>.json.damaged" (so nothing the user had is lost) and the settings
  // start empty. When the user made that name a symbolic link, the settings live where it
  // points: reads, writes and a damaged file's move happen there and the link stays.
  JsonFileSettingsStore(std::filesystem::path folder, std::string_view domain);

  // The per-user configuration folder's "tamberlyn" folder ($XDG_CONFIG_HOME/tamberlyn).
  static std::filesystem::path standardFolder();

  std::optional<bool> boolean(std::string_view key) const override;
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<std::int64_t> integer(std::string_view key) const override;
  std::optional<double> number(std::string_view key) const override;
  bool contains(std::string_view key) const override;

  void setBoolean(std::string_view key, bool value) override;
  void setString(std::string_view key, std::string_view value) override;
  void setInteger(std::string_view key, std::int64_t value) override;
  void setNumber(std::string_view key, double value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& filePath() const { return file_; }
  // The file the settings are read from and written to: `filePath()`, or where it points when
  // it is a symbolic link.
  std::filesystem::path targetPath() const;

private:
  void load();
  void store(std::string_view key, nlohmann::json value);
  // Writes the whole dictionary; called with the mutex held so writes reach the disk in order.
  bool persist() const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

} // namespace tamberlyn
