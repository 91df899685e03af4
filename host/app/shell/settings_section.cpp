/*
 * Keeps the sections' display data in one fixed table that both lookups read: settingsSectionInfo
 * finds an entry by position, settingsSectionFromRaw by searching for its raw name. The sidebar
 * groups refer to sections by enum value only. Both tables are function-local statics, built on
 * first use and never changed, so references to them stay valid between calls.
 */
#include "host/app/shell/settings_section.h"

namespace tamberlyn {

const std::array<SettingsSectionInfo, 9>& allSettingsSections() {
  using S = SettingsSection;
  // Entries must stand in the enum's order, because the enum value is the index: about has the
  // value 8 and is the ninth entry. A new section changes the enum, this table and the array size
  // together.
  static const std::array<SettingsSectionInfo, 9> sections{{
      {S::general, "general", "General", "Appearance, startup and the clipboard.", "gearshape.fill",
       0x6976D9},
      {S::screen, "screen", "Screen", "What your devices see of this computer.", "display.2",
       0x3B6CF0},
      {S::meetingApps, "meetingApps", "Meeting Apps",
       "Your device's camera and microphone in Meet, Zoom and Teams.", "video.fill", 0x23955A},
      {S::devices, "devices", "Devices", "The iPhones, iPads and Macs paired with this computer.",
       "ipad.and.iphone", 0x6D4AE0},
      {S::restartAndLogin, "restartAndLogin", "Restart & Login",
       "Reaching this computer after a restart and at the login window.", "person.badge.key.fill",
       0xB97817},
      {S::permissions, "permissions", "Permissions",
       "What this desktop allows Tamberlyn Host to do.", "lock.shield.fill", 0x16868A},
      {S::activity, "activity", "Activity",
       "Private events on this computer, and controls to clear them.", "clock.arrow.circlepath",
       0x3B6CF0},
      {S::help, "help", "Help", "A quick tour, and a fresh look at the welcome.", "questionmark",
       0xB97817},
      {S::about, "about", "About", "Version, Vellacourt, and uninstalling.", "info", 0xD9466B},
  }};
  return sections;
}

const SettingsSectionInfo& settingsSectionInfo(SettingsSection section) {
  // The index is not checked, so the section must be one of the enum's named values.
  return allSettingsSections()[static_cast<std::size_t>(section)];
}

std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw) {
  for (const auto& info : allSettingsSections())
    if (info.rawValue == raw)
      return info.section;
  return std::nullopt;
}

const std::vector<SettingsSidebarGroup>& settingsSidebarGroups() {
  using S = SettingsSection;
  static const std::vector<SettingsSidebarGroup> groups{
      {"This computer", {S::general, S::screen, S::meetingApps}},
      {"Access", {S::devices, S::restartAndLogin, S::permissions}},
  };
  return groups;
}

} // namespace tamberlyn
