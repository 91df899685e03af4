#pragma once
// The shared colours and sizes every window draws with. Plain constants, no Qt: C++ geometry and
// tests read them here, and the QML module publishes the same values through `TambTheme`.
//
// Colour pairs name their fields, `dark` and `light`, so no value can land on the wrong side by
// argument order.
#include <array>
#include <cstdint>
#include <string_view>

namespace tamberlyn::design {

// A 24-bit sRGB value 0xRRGGBB with its own opacity.
struct Rgba {
  std::uint32_t rgb = 0;
  double opacity = 1.0;

  constexpr int red() const { return static_cast<int>((rgb >> 16) & 0xFF); }
  constexpr int green() const { return static_cast<int>((rgb >> 8) & 0xFF); }
  constexpr int blue() const { return static_cast<int>(rgb & 0xFF); }
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// The colour scheme a view draws in. Anything that is not plainly dark draws light.
enum class ColorScheme { unknown, light, dark };

struct ColorToken {
  std::string_view name;
  Rgba dark;
  Rgba light;

  constexpr bool isFixed() const { return dark == light; }
};

constexpr Rgba resolve(const ColorToken& token, ColorScheme scheme) {
  return scheme == ColorScheme::dark ? token.dark : token.light;
}

namespace detail {
constexpr ColorToken fixed(std::string_view name, std::uint32_t rgb) {
  return {.name = name, .dark = {rgb, 1.0}, .light = {rgb, 1.0}};
}
constexpr ColorToken pair(std::string_view name, std::uint32_t dark, std::uint32_t light) {
  return {.name = name, .dark = {dark, 1.0}, .light = {light, 1.0}};
}
} // namespace detail

// Solid colours, in declaration order.
namespace TambPalette {
inline constexpr ColorToken ink = detail::pair("ink", 0xF4F6FB, 0x0E1726);
inline constexpr ColorToken inkSecondary = detail::pair("inkSecondary", 0xC9D1E0, 0x2B3650);
inline constexpr ColorToken inkTertiary = detail::pair("inkTertiary", 0xA9B4C9, 0x3F4C66);
inline constexpr ColorToken inkInverse = detail::pair("inkInverse", 0x0E1726, 0xFFFFFF);
inline constexpr ColorToken info = detail::pair("info", 0x8ED2FF, 0x0A4ED0);
inline constexpr ColorToken accent = detail::pair("accent", 0x0A84FF, 0x2F6BF2);
inline constexpr ColorToken good = detail::fixed("good", 0x2FA453);
inline constexpr ColorToken attention = detail::fixed("attention", 0xF5C043);
inline constexpr ColorToken bad = detail::fixed("bad", 0xE5484D);
inline constexpr ColorToken goodText = detail::pair("goodText", 0xBFF5D6, 0x065F46);
inline constexpr ColorToken attentionText = detail::pair("attentionText", 0xFFE1A6, 0x6B4000);
inline constexpr ColorToken badText = detail::pair("badText", 0xFFC4C1, 0x9F1239);
inline constexpr ColorToken glow = detail::fixed("glow", 0x8ED2FF);
inline constexpr ColorToken glowIndigo = detail::fixed("glowIndigo", 0x9AA8FF);
inline constexpr ColorToken glowViolet = detail::fixed("glowViolet", 0xA482FF);
inline constexpr ColorToken night = detail::fixed("night", 0x070B1A);
inline constexpr ColorToken surface = detail::pair("surface", 0x111833, 0xF4F7FC);
// The attention colour of a status marker: orange on light, the note's yellow on dark.
inline constexpr ColorToken attentionStatus = detail::pair("attentionStatus", 0xF5C043, 0xE8850C);

inline constexpr std::array all = {
    ink,  inkSecondary, inkTertiary, inkInverse, info,          accent,
    good, attention,    bad,         goodText,   attentionText, badText,
    glow, glowIndigo,   glowViolet,  night,      surface,       attentionStatus};
} // namespace TambPalette

// Translucent fills and strokes, in declaration order.
namespace TambFill {
inline constexpr ColorToken glass{"glass", {0x0B1020, 0.42}, {0xFFFFFF, 0.55}};
inline constexpr ColorToken glassStrong{"glassStrong", {0x111833, 0.80}, {0xFFFFFF, 0.78}};
inline constexpr ColorToken glassEdge{"glassEdge", {0xFFFFFF, 0.14}, {0xFFFFFF, 0.85}};
inline constexpr ColorToken well{"well", {0xFFFFFF, 0.06}, {0x0E1726, 0.045}};
inline constexpr ColorToken hairline{"hairline", {0xFFFFFF, 0.08}, {0x0E1726, 0.08}};
inline constexpr ColorToken dashed{"dashed", {0xFFFFFF, 0.16}, {0x0E1726, 0.12}};
inline constexpr ColorToken emphasis{"emphasis", {0xFFFFFF, 0.40}, {0x0E1726, 0.40}};
inline constexpr ColorToken shadow{"shadow", {0x000000, 0.22}, {0x000000, 0.22}};
inline constexpr ColorToken glassShade{"glassShade", {0xFFFFFF, 0.0}, {0x0E1726, 0.07}};
inline constexpr ColorToken attention{"attention", {0xFFC24B, 0.12}, {0xFFC24B, 0.18}};
inline constexpr ColorToken info{"info", {0x6695FF, 0.16}, {0x6695FF, 0.16}};
inline constexpr ColorToken good{"good", {0x3DDC84, 0.12}, {0x3DDC84, 0.16}};
inline constexpr ColorToken bad{"bad", {0xFF6E64, 0.14}, {0xFF7A70, 0.16}};

inline constexpr std::array all = {glass,  glassStrong, glassEdge, well, hairline, dashed, emphasis,
                                   shadow, glassShade,  attention, info, good,     bad};
} // namespace TambFill

// The gradient tints of icon tiles: top and bottom, the same in both schemes.
enum class TambTint { moon, violet, green, amber, rose, slate, midnight };

struct TintColors {
  std::string_view name;
  std::uint32_t top;
  std::uint32_t bottom;
};

inline constexpr std::array<TintColors, 7> tintTable = {{{"moon", 0x7CC4FF, 0x3B6CF0},
                                                         {"violet", 0xB79BFF, 0x6D4AE0},
                                                         {"green", 0x6FD99A, 0x23955A},
                                                         {"amber", 0xFFD27A, 0xE58E1A},
                                                         {"rose", 0xFF9AB0, 0xD9466B},
                                                         {"slate", 0x8F9AB3, 0x4A5470},
                                                         {"midnight", 0x2D3A66, 0x0E1530}}};

// [top, bottom].
constexpr std::array<Rgba, 2> tintColors(TambTint tint) {
  const auto& row = tintTable[static_cast<std::size_t>(tint)];
  return {Rgba{row.top, 1.0}, Rgba{row.bottom, 1.0}};
}

namespace TambRadius {
inline constexpr double card = 22;
inline constexpr double panel = 28;
inline constexpr double control = 14;
inline constexpr double well = 12;
} // namespace TambRadius

namespace TambLayout {
inline constexpr double pillHeightCompact = 28;
inline constexpr double pillHeightWide = 36;
inline constexpr double pillHeight = 32;
inline constexpr double iconButtonSymbol = 40;
inline constexpr double hairline = 1;
} // namespace TambLayout

} // namespace tamberlyn::design
