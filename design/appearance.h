#pragma once
// The app's own appearance setting: Ice (light), Midnight (dark) or the desktop's. Stored under
// "appearance" as its raw value, read back exactly.
#include "design/tokens.h"

#include <array>
#include <optional>
#include <string_view>

namespace tamberlyn {
class SettingsStore;
}

namespace tamberlyn::design {

enum class TambAppearance { ice, midnight, system };

inline constexpr std::string_view appearanceStorageKey = "appearance";
inline constexpr std::array allAppearances = {TambAppearance::ice, TambAppearance::midnight,
                                              TambAppearance::system};

std::string_view rawValue(TambAppearance appearance);
std::string_view title(TambAppearance appearance);
std::string_view systemImage(TambAppearance appearance);
// What a screen reader says for the appearance's segment in the picker.
std::string_view accessibilityName(TambAppearance appearance);

// Exactly "ice", "midnight" or "system"; anything else, case included, is nothing.
std::optional<TambAppearance> appearanceFromRawValue(std::string_view raw);
// The stored setting, `system` when nothing or something unknown is stored.
TambAppearance savedAppearance(const SettingsStore& settings);

// The scheme the app draws in: the setting's own, or for `system` the desktop's, light when the
// desktop states no preference.
ColorScheme effectiveScheme(TambAppearance appearance, std::optional<ColorScheme> desktop);

} // namespace tamberlyn::design
