// The design tokens: every colour in both schemes from one table, so a swapped pair or a mistyped
// opacity shows, and the geometry the surfaces and tiles compute from their size.
#include "design/appearance.h"
#include "design/geometry.h"
#include "design/greeting.h"
#include "design/qt/tamb_theme.h"
#include "design/tokens.h"
#include "tests/host/app/support/qt_application.h"

#include <QColor>
#include <QDateTime>
#include <QVariant>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace tamberlyn::design {
namespace {

// Both members have the same type, so a row written light first would still compile. Keep dark
// first when adding one.
struct Expected {
  Rgba dark;
  Rgba light;
};

TEST(DesignTokens, EveryColourTokenInBothSchemes) {
  // Written from the design's table, dark first; light after.
  const std::map<std::string, Expected> expected = {
      {"ink", {{0xF4F6FB, 1}, {0x0E1726, 1}}},
      {"inkSecondary", {{0xC9D1E0, 1}, {0x2B3650, 1}}},
      {"inkTertiary", {{0xA9B4C9, 1}, {0x3F4C66, 1}}},
      {"inkInverse", {{0x0E1726, 1}, {0xFFFFFF, 1}}},
      {"info", {{0x8ED2FF, 1}, {0x0A4ED0, 1}}},
      {"accent", {{0x0A84FF, 1}, {0x2F6BF2, 1}}},
      {"good", {{0x2FA453, 1}, {0x2FA453, 1}}},
      {"attention", {{0xF5C043, 1}, {0xF5C043, 1}}},
      {"bad", {{0xE5484D, 1}, {0xE5484D, 1}}},
      {"goodText", {{0xBFF5D6, 1}, {0x065F46, 1}}},
      {"attentionText", {{0xFFE1A6, 1}, {0x6B4000, 1}}},
      {"badText", {{0xFFC4C1, 1}, {0x9F1239, 1}}},
      {"glow", {{0x8ED2FF, 1}, {0x8ED2FF, 1}}},
      {"glowIndigo", {{0x9AA8FF, 1}, {0x9AA8FF, 1}}},
      {"glowViolet", {{0xA482FF, 1}, {0xA482FF, 1}}},
      {"night", {{0x070B1A, 1}, {0x070B1A, 1}}},
      {"surface", {{0x111833, 1}, {0xF4F7FC, 1}}},
      {"attentionStatus", {{0xF5C043, 1}, {0xE8850C, 1}}},
      {"fill.glass", {{0x0B1020, 0.42}, {0xFFFFFF, 0.55}}},
      {"fill.glassStrong", {{0x111833, 0.80}, {0xFFFFFF, 0.78}}},
      {"fill.glassEdge", {{0xFFFFFF, 0.14}, {0xFFFFFF, 0.85}}},
      {"fill.well", {{0xFFFFFF, 0.06}, {0x0E1726, 0.045}}},
      {"fill.hairline", {{0xFFFFFF, 0.08}, {0x0E1726, 0.08}}},
      {"fill.dashed", {{0xFFFFFF, 0.16}, {0x0E1726, 0.12}}},
      {"fill.emphasis", {{0xFFFFFF, 0.40}, {0x0E1726, 0.40}}},
      {"fill.shadow", {{0x000000, 0.22}, {0x000000, 0.22}}},
      {"fill.glassShade", {{0xFFFFFF, 0.0}, {0x0E1726, 0.07}}},
      {"fill.attention", {{0xFFC24B, 0.12}, {0xFFC24B, 0.18}}},
      {"fill.info", {{0x6695FF, 0.16}, {0x6695FF, 0.16}}},
      {"fill.good", {{0x3DDC84, 0.12}, {0x3DDC84, 0.16}}},
      {"fill.bad", {{0xFF6E64, 0.14}, {0xFF7A70, 0.16}}},
  };
  // Keyed by the name each token carries itself. The fills get a prefix because "info", "good",
  // "bad" and "attention" occur in both tables, and without it emplace() would quietly drop the
  // second of each pair.
  std::map<std::string, ColorToken> tokens;
  for (const auto& token : TambPalette::all)
    tokens.emplace(std::string(token.name), token);
  for (const auto& token : TambFill::all)
    tokens.emplace("fill." + std::string(token.name), token);
  // emplace() keeps the first of two equal names, so a duplicate makes the map come up short.
  // Equal sizes, together with finding each expected name below, also mean that a token added
  // without a row here fails the test.
  ASSERT_EQ(tokens.size(), expected.size()) << "a token is missing or named twice";
  for (const auto& [name, want] : expected) {
    // Fatal, because at() on the next line throws for a missing name.
    ASSERT_TRUE(tokens.count(name)) << name;
    const auto& token = tokens.at(name);
    EXPECT_EQ(resolve(token, ColorScheme::dark), want.dark) << name << " dark";
    EXPECT_EQ(resolve(token, ColorScheme::light), want.light) << name << " light";
    // A scheme that is neither draws light.
    EXPECT_EQ(resolve(token, ColorScheme::unknown), want.light) << name << " unknown";
  }
}

TEST(DesignTokens, FixedTokensStayAndTheAttentionPairDiffers) {
  // These are tokens whose two columns in the table above are equal. One that gains a separate
  // light colour has to leave this list.
  for (const auto& token :
       {TambPalette::good, TambPalette::attention, TambPalette::bad, TambPalette::glow,
        TambPalette::glowIndigo, TambPalette::glowViolet, TambPalette::night})
    EXPECT_TRUE(token.isFixed()) << token.name;
  // A status's attention marker is orange in light, the note's symbol yellow in both.
  EXPECT_NE(resolve(TambPalette::attentionStatus, ColorScheme::light),
            resolve(TambPalette::attention, ColorScheme::light));
  // In dark both are 0xF5C043, so only the light scheme can tell the two tokens apart.
  EXPECT_EQ(resolve(TambPalette::attentionStatus, ColorScheme::dark),
            resolve(TambPalette::attention, ColorScheme::dark));
  // Reads the two members directly instead of through resolve(), so a swapped pair in the table
  // shows even if resolve() were swapped as well. 0.80 and 0.78 are close enough to be hard to
  // tell apart by eye.
  EXPECT_DOUBLE_EQ(TambFill::glassStrong.dark.opacity, 0.80);
  EXPECT_DOUBLE_EQ(TambFill::glassStrong.light.opacity, 0.78);
  EXPECT_DOUBLE_EQ(TambFill::well.light.opacity, 0.045);
  EXPECT_EQ(TambFill::info.dark, TambFill::info.light);
}

// QML reads the tokens through the theme: each length and tint there is the table's own, so a
// mistyped pair in the theme's wiring, or a tint looked up by the wrong row, shows.
TEST(DesignTokens, TheQmlThemeCarriesTheTablesLengthsAndTints) {
  (void)tamberlyn::testing::qtApplication();
  const TambTheme& theme = TambTheme::instance();
  const std::pair<const char*, double> lengths[] = {
      {"radiusCard", TambRadius::card},
      {"radiusPanel", TambRadius::panel},
      {"radiusControl", TambRadius::control},
      {"radiusWell", TambRadius::well},
      {"pillHeightCompact", TambLayout::pillHeightCompact},
      {"pillHeight", TambLayout::pillHeight},
      {"pillHeightWide", TambLayout::pillHeightWide},
      {"iconButtonSymbol", TambLayout::iconButtonSymbol},
      {"hairline", TambLayout::hairline},
  };
  // property() looks the length up by name, as QML does. An undeclared name yields an invalid
  // QVariant, which converts to 0, so a misspelled property fails against its nonzero length.
  for (const auto& [property, value] : lengths)
    EXPECT_EQ(theme.property(property).toDouble(), value) << property;

  // Each tint by its name in C++, in the theme's list and by the theme's lookup.
  const std::pair<TambTint, const char*> tints[] = {
      {TambTint::moon, "moon"},        {TambTint::violet, "violet"}, {TambTint::green, "green"},
      {TambTint::amber, "amber"},      {TambTint::rose, "rose"},     {TambTint::slate, "slate"},
      {TambTint::midnight, "midnight"}};
  const QVariantList list = theme.tints();
  // Fatal, because the loop indexes the theme's list with the positions of `tints`. The array
  // above therefore has to follow the table's order, and a new tint needs an entry here at the
  // same position.
  ASSERT_EQ(static_cast<std::size_t>(list.size()), std::size(tints));
  // Leaves the token's opacity out: tints are compared as opaque colours.
  auto qcolor = [](Rgba colour) { return QColor(QRgb(0xFF000000u | colour.rgb)); };
  for (std::size_t i = 0; i < std::size(tints); ++i) {
    const auto [tint, name] = tints[i];
    // Index 0 is the top colour and index 1 the bottom one, the order that both the list's rows
    // and the theme's lookup have to keep.
    const auto colours = tintColors(tint);
    EXPECT_EQ(tintTable[i].name, name);
    // If both ends were the same colour, the checks below could not notice top and bottom being
    // swapped.
    EXPECT_NE(colours[0], colours[1]) << name;
    const QVariantMap row = list[static_cast<qsizetype>(i)].toMap();
    EXPECT_EQ(row.value("name").toString(), QLatin1String(name));
    EXPECT_EQ(row.value("top").value<QColor>(), qcolor(colours[0])) << name;
    EXPECT_EQ(row.value("bottom").value<QColor>(), qcolor(colours[1])) << name;
    EXPECT_EQ(theme.tintColors(QLatin1String(name)),
              (QVariantList{qcolor(colours[0]), qcolor(colours[1])}))
        << name;
  }
  // A name the table does not hold draws moon's.
  EXPECT_EQ(theme.tintColors(QStringLiteral("nosuchtint")),
            theme.tintColors(QStringLiteral("moon")));
}

TEST(DesignGeometry, WallpaperGlowsFollowTheLargerSide) {
  // The larger side, 980, sets the sizes: 980 × 1.1 = 1078 for the blue square and 980 × 0.77 =
  // 754.6 for the warm one. The end radius is half the square, 539. Each centre is a fraction of
  // its own axis, so blue sits at 980 × 0.12 = 117.6 and 700 × 0.08 = 56.
  const auto wide = wallpaperGlows(980, 700);
  EXPECT_DOUBLE_EQ(wide.blue.square, 1078);
  EXPECT_DOUBLE_EQ(wide.blue.centreX, 117.6);
  EXPECT_DOUBLE_EQ(wide.blue.centreY, 56);
  EXPECT_DOUBLE_EQ(wide.blue.endRadius, 539);
  EXPECT_DOUBLE_EQ(wide.violet.centreX, 931);
  EXPECT_DOUBLE_EQ(wide.violet.centreY, 644);
  EXPECT_NEAR(wide.warm.square, 754.6, 1e-9);
  EXPECT_DOUBLE_EQ(wide.warm.centreX, 833);
  EXPECT_DOUBLE_EQ(wide.warm.centreY, 35);
  // A tall window: the height is the side.
  const auto tall = wallpaperGlows(400, 900);
  EXPECT_DOUBLE_EQ(tall.blue.square, 990);
  EXPECT_DOUBLE_EQ(tall.violet.endRadius, 495);
  EXPECT_NEAR(tall.warm.square, 693, 1e-9);
  // Only the sizes follow the larger side. The centre still uses the width for x, 400 × 0.12 = 48,
  // and the height for y, 900 × 0.08 = 72.
  EXPECT_DOUBLE_EQ(tall.blue.centreX, 48);
  EXPECT_DOUBLE_EQ(tall.blue.centreY, 72);
}

TEST(DesignGeometry, IconTileScalesWithItsSide) {
  // Each value is a fixed share of the side: 0.28 for the corner, 0.44 for the glyph, 0.07 for the
  // shadow's radius and 0.03 for its offset.
  const auto tile = iconTileGeometry(40);
  EXPECT_NEAR(tile.cornerRadius, 11.2, 1e-9);
  EXPECT_NEAR(tile.glyphSize, 17.6, 1e-9);
  EXPECT_NEAR(tile.shadowRadius, 2.8, 1e-9);
  EXPECT_NEAR(tile.shadowOffsetY, 1.2, 1e-9);
}

TEST(DesignGreeting, HoursAtTheBoundaries) {
  // Both sides of each change are listed. A greeting starts on its hour, at 5, 12, 17 and 22, and
  // night runs across midnight, from 22 through 4.
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "Good night"},      {4, "Good night"},      {5, "Good morning"},  {11, "Good morning"},
      {12, "Good afternoon"}, {16, "Good afternoon"}, {17, "Good evening"}, {21, "Good evening"},
      {22, "Good night"},     {23, "Good night"}};
  for (const auto& [hour, text] : cases)
    EXPECT_EQ(TambGreeting::messageForHour(hour), text) << hour;
}

TEST(DesignGreeting, MinutesAroundTheBoundariesInLocalTime) {
  // 04:59 … 22:00 on a local calendar day, whatever the machine's time zone.
  const std::vector<std::tuple<int, int, std::string_view>> cases = {
      {4, 59, "Good night"},     {5, 0, "Good morning"},     {11, 59, "Good morning"},
      {12, 0, "Good afternoon"}, {16, 59, "Good afternoon"}, {17, 0, "Good evening"},
      {21, 59, "Good evening"},  {22, 0, "Good night"}};
  for (const auto& [hour, minute, text] : cases) {
    // Zeroed first, so the seconds are 0 and each case falls exactly on its minute.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    // Months count from 0, so 5 is June.
    local.tm_mon = 5;
    local.tm_mday = 15;
    local.tm_hour = hour;
    local.tm_min = minute;
    // Lets mktime() work out whether summer time applies. Left at 0, a zone on summer time in June
    // would read 04:59 as standard time and return 05:59, turning the first case into "Good
    // morning".
    local.tm_isdst = -1;
    // mktime() reads the fields as local time, so message() gets back the same hour when it
    // converts the instant to local time.
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(TambGreeting::message(time), text) << hour << ":" << minute;
  }
}

TEST(DesignGreeting, TheClockIsReadJustPastEachHourAndAtLeastEveryFewMinutes) {
  // 10:59:30 waits for 11:00 (and a little), 10:58:00 for 11:00 too; 10:00:00 waits the longest
  // wait, not an hour, so a suspend or a new time zone shows within minutes.
  const QDate day(2026, 6, 15);
  // The wait is the time left to the next hour plus 50 ms, which puts the reading safely past the
  // boundary: 30,000 + 50 from 10:59:30, and 1 + 50 = 51 from the last millisecond. From 10:00:00
  // the sum would be 3,600,050, so the cap applies. The cap can't drop below 120,050 without
  // breaking the 10:58:00 row.
  const std::vector<std::pair<QTime, int>> cases = {{QTime(10, 59, 30), 30'050},
                                                    {QTime(10, 58, 0), 120'050},
                                                    {QTime(10, 0, 0), GreetingClock::longestWaitMs},
                                                    {QTime(10, 59, 59, 999), 51}};
  // The time of day is passed in, so no case waits on a real timer or depends on when the test
  // runs.
  for (const auto& [time, wait] : cases)
    EXPECT_EQ(GreetingClock::msUntilNextReading(QDateTime(day, time)), wait)
        << time.toString().toStdString();
}

} // namespace
} // namespace tamberlyn::design
