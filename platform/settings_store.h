#pragma once
// The user's settings: one dictionary of named values per domain, kept across launches. Typed
// reads answer nothing when the key is missing or holds a value of another type, so each caller
// applies its own default in one place ("a value that is not a Boolean also reads as true").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// The settings domain of the host application.
inline constexpr std::string_view hostSettingsDomain = "com.vellacourt.tamberlyn.host";

class SettingsStore {
public:
  virtual ~SettingsStore() = default;

  virtual std::optional<bool> boolean(std::string_view key) const = 0;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  // Whole numbers only; a fractional or out-of-range number reads as nothing.
  virtual std::optional<std::int64_t> integer(std::string_view key) const = 0;
  virtual std::optional<double> number(std::string_view key) const = 0;
  virtual bool contains(std::string_view key) const = 0;

  // Writes take effect for later reads at once and reach storage before they return; a failure
  // to store is logged and the value stays in memory for this run.
  virtual void setBoolean(std::string_view key, bool value) = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void setInteger(std::string_view key, std::int64_t value) = 0;
  virtual void setNumber(std::string_view key, double value) = 0;
  virtual void remove(std::string_view key) = 0;
};

} // namespace tamberlyn
