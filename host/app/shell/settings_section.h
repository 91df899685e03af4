#pragma once
// The nine sections of the settings page, the display data each carries, and the sidebar's
// grouping. Plain values, usable from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlyn {

enum class SettingsSection {
  general,
  screen,
  meetingApps,
  devices,
  restartAndLogin,
  permissions,
  activity,
  help,
  about,
};

struct SettingsSectionInfo {
  SettingsSection section;
  std::string_view rawValue;
  std::string_view title;
  std::string_view subtitle;
  std::string_view symbol;
  // Opaque sRGB, 0xRRGGBB.
  std::uint32_t tint;
};

// Every section in the sidebar's order.
const std::array<SettingsSectionInfo, 9>& allSettingsSections();
const SettingsSectionInfo& settingsSectionInfo(SettingsSection section);
// The raw values are exact: "General" or "" give no section.
std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw);

struct SettingsSidebarGroup {
  std::optional<std::string_view> title;
  std::vector<SettingsSection> sections;
};

// The titled groups of the sidebar; the sections in none sit at its foot.
const std::vector<SettingsSidebarGroup>& settingsSidebarGroups();

} // namespace tamberlyn
