/*
 * Turns the appearance setting into its stored text, its labels and the colour scheme to draw in.
 * Reading goes the other way through the same raw values, and whatever cannot be read ends up as
 * the system appearance, which in turn follows the desktop.
 */
#include "design/appearance.h"

#include "platform/settings_store.h"

namespace tamberlyn::design {

// These strings are what settings hold: changing one makes values saved earlier read back as
// system. The return after the switch covers a value outside the enum.
std::string_view rawValue(TambAppearance appearance) {
  switch (appearance) {
  case TambAppearance::ice:
    return "ice";
  case TambAppearance::midnight:
    return "midnight";
  case TambAppearance::system:
    return "system";
  }
  return "system";
}

std::string_view title(TambAppearance appearance) {
  switch (appearance) {
  case TambAppearance::ice:
    return "Ice";
  case TambAppearance::midnight:
    return "Midnight";
  case TambAppearance::system:
    return "System";
  }
  return "System";
}

std::string_view systemImage(TambAppearance appearance) {
  switch (appearance) {
  case TambAppearance::ice:
    return "sun.max";
  case TambAppearance::midnight:
    return "moon";
  case TambAppearance::system:
    return "display";
  }
  return "display";
}

std::string_view accessibilityName(TambAppearance appearance) {
  switch (appearance) {
  case TambAppearance::ice:
    return "Ice appearance";
  case TambAppearance::midnight:
    return "Midnight appearance";
  case TambAppearance::system:
    return "Use the system appearance";
  }
  return "Use the system appearance";
}

// Searches by rawValue, so the two directions cannot disagree. An appearance missing from
// allAppearances would be stored but never read back.
std::optional<TambAppearance> appearanceFromRawValue(std::string_view raw) {
  for (auto appearance : allAppearances)
    if (rawValue(appearance) == raw)
      return appearance;
  return std::nullopt;
}

TambAppearance savedAppearance(const SettingsStore& settings) {
  const auto stored = settings.string(appearanceStorageKey);
  if (!stored)
    return TambAppearance::system;
  return appearanceFromRawValue(*stored).value_or(TambAppearance::system);
}

ColorScheme effectiveScheme(TambAppearance appearance, std::optional<ColorScheme> desktop) {
  switch (appearance) {
  case TambAppearance::ice:
    return ColorScheme::light;
  case TambAppearance::midnight:
    return ColorScheme::dark;
  case TambAppearance::system:
    // An empty optional never equals dark, so a desktop with no preference gives light.
    return desktop == ColorScheme::dark ? ColorScheme::dark : ColorScheme::light;
  }
  return ColorScheme::light;
}

} // namespace tamberlyn::design
